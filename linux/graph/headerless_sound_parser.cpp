#include "linux/graph/headerless_sound_parser.h"

#include <gst/base/gstbaseparse.h>
#include <gst/gst.h>

#include "linux/graph/process_plugins.h"

namespace {

// clang-format off
// The streams read, each named as its type finder names it. Both are mono
// and of a constant rate, so a frame's bytes give its time and a time the
// byte where its frame starts.
const struct Kind {
  const char* type;
  guint frame_bytes;
  gint rate;
  gint frames_a_second;
} kKinds[] = {
    // 160 samples in 33 bytes
    {"audio/x-gsm", 33, 8000, 50},
    // at 64 kbit/s, as Asterisk writes it: 320 samples in 160 bytes
    {"audio/G722", 160, 16000, 50},
};
// clang-format on

// decodebin takes a parser once in a chain, so its own frames are not
// parsed again
constexpr const char kSinkCaps[] = "audio/x-gsm; audio/G722";
constexpr const char kSrcCaps[] =
    "audio/x-gsm, rate=(int)8000, channels=(int)1, parsed=(boolean)true; "
    "audio/G722, rate=(int)16000, channels=(int)1, parsed=(boolean)true";

struct HeaderlessSoundParser {
  GstBaseParse parent;
  const Kind* kind;
};

struct HeaderlessSoundParserClass {
  GstBaseParseClass parent_class;
};

HeaderlessSoundParser* Self(GstBaseParse* parse) { return reinterpret_cast<HeaderlessSoundParser*>(parse); }

gint64 ByteRate(const Kind& kind) { return gint64(kind.frame_bytes) * kind.frames_a_second; }

gboolean SetSinkCaps(GstBaseParse* parse, GstCaps* caps) {
  const GstStructure* type = gst_caps_get_structure(caps, 0);
  const Kind* kind = nullptr;
  for (const Kind& row : kKinds)
    if (type && gst_structure_has_name(type, row.type)) kind = &row;
  if (!kind) return false;
  Self(parse)->kind = kind;
  gst_base_parse_set_min_frame_size(parse, kind->frame_bytes);
  gst_base_parse_set_frame_rate(parse, kind->frames_a_second, 1, 0, 0);
  g_autoptr(GstCaps) parsed = gst_caps_new_simple(kind->type, "rate", G_TYPE_INT, kind->rate, "channels", G_TYPE_INT, 1,
                                                  "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
  return gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), parsed);
}

// Pulling from the type finder, as decodebin has it, brings no caps event:
// the type finder's caps are asked for.
const Kind* KindOf(GstBaseParse* parse) {
  if (!Self(parse)->kind) {
    g_autoptr(GstCaps) caps = gst_pad_peer_query_caps(GST_BASE_PARSE_SINK_PAD(parse), nullptr);
    if (caps && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps)) SetSinkCaps(parse, caps);
  }
  return Self(parse)->kind;
}

GstFlowReturn HandleFrame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize) {
  const Kind* kind = KindOf(parse);
  if (!kind) return GST_FLOW_NOT_NEGOTIATED;
  gsize size = gst_buffer_get_size(frame->buffer);
  // a part of a frame at the end cannot be decoded
  if (size < kind->frame_bytes) {
    *skipsize = gint(size);
    return GST_FLOW_OK;
  }
  return gst_base_parse_finish_frame(parse, frame, kind->frame_bytes);
}

// Exact, where the default would estimate from the frames seen so far: a
// seek lands at the start of the frame that holds its time.
gboolean Convert(GstBaseParse* parse, GstFormat from, gint64 value, GstFormat to, gint64* result) {
  const Kind* kind = Self(parse)->kind;
  if (!kind || value < 0) return gst_base_parse_convert_default(parse, from, value, to, result);
  if (from == to) {
    *result = value;
    return true;
  }
  if (from == GST_FORMAT_BYTES && to == GST_FORMAT_TIME) {
    *result = gint64(gst_util_uint64_scale(value, GST_SECOND, ByteRate(*kind)));
    return true;
  }
  if (from == GST_FORMAT_TIME && to == GST_FORMAT_BYTES) {
    gint64 bytes = gint64(gst_util_uint64_scale(value, ByteRate(*kind), GST_SECOND));
    *result = bytes - bytes % kind->frame_bytes;
    return true;
  }
  return gst_base_parse_convert_default(parse, from, value, to, result);
}

void InitClass(gpointer klass, gpointer) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kSinkCaps)));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kSrcCaps)));
  gst_element_class_set_static_metadata(element_class, "Headerless GSM and G.722 parser", "Codec/Parser/Audio",
                                        "Cuts a file of GSM or G.722 frames into timed frames", "Tolvenik");
  GstBaseParseClass* parse_class = GST_BASE_PARSE_CLASS(klass);
  parse_class->set_sink_caps = SetSinkCaps;
  parse_class->handle_frame = HandleFrame;
  parse_class->convert = Convert;
}

GType HeaderlessSoundParserType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(HeaderlessSoundParserClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(HeaderlessSoundParser);
    return g_type_register_static(GST_TYPE_BASE_PARSE, "TolvenikHeaderlessSoundParser", &info, GTypeFlags(0));
  }();
  return type;
}

gboolean InitPlugin(GstPlugin* plugin) {
  // above gsmdec and avdec_g722 (primary), which decodebin would otherwise
  // link to the file's bytes
  return gst_element_register(plugin, kHeaderlessSoundParserName, GST_RANK_PRIMARY + 1, HeaderlessSoundParserType());
}

}  // namespace

bool RegisterHeaderlessSoundParser() {
  return RegisterProcessPlugin(kHeaderlessSoundParserName, "tolvenikheaderlesssound", "Headerless GSM and G.722 files",
                               InitPlugin);
}
