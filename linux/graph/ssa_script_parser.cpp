#include "linux/graph/ssa_script_parser.h"

#include <gst/gst.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "linux/common/codepage.h"
#include "linux/graph/process_plugins.h"

// What GStreamer 1.22 does with an SSA/ASS file beside the movie, alone:
// its type finder names it application/x-ass (or x-ssa), parsed=false, and
// no element reads a whole script into events (ssaparse takes Matroska's
// chunks, subparse takes neither), so playbin's subtitle overlay hands the
// whole file to assrender as one buffer without a time, and nothing is
// drawn. Here: this element stands between them, ranked above assrender,
// and gives assrender what matroskademux gives it for an embedded track:
// the header as codec_data and one buffer an event, "ReadOrder,Layer,Style,
// Name,MarginL,MarginR,MarginV,Effect,Text", with its time.
namespace {

constexpr char kSinkCaps[] = "application/x-ass, parsed = (boolean) false; application/x-ssa, parsed = (boolean) false";
constexpr char kSrcCaps[] = "application/x-ass, parsed = (boolean) true; application/x-ssa, parsed = (boolean) true";

// The events' fields in the order libass reads a chunk against: it skips
// the first three of the Format line, and reads the rest in its order.
constexpr char kAssEventFormat[] = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";
constexpr char kSsaEventFormat[] = "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";
// A chunk's fields after ReadOrder, by their names in a Format line.
constexpr const char* kChunkFields[] = {"layer", "style", "name", "marginl", "marginr", "marginv", "effect", "text"};

// Bounds on a time's parts (minutes and seconds have two digits); 999999
// hours still fit in nanoseconds.
constexpr size_t kMostHourDigits = 6;
constexpr size_t kMostSexagesimalDigits = 2;
constexpr size_t kMostFractionDigits = 9;

struct Event {
  GstClockTime start, end;
  std::string chunk;
};

struct Script {
  std::string header;
  std::vector<Event> events;  // sorted by start
};

std::string_view TrimmedStart(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view Trimmed(std::string_view text) {
  text = TrimmedStart(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = g_ascii_tolower(c);
  return lowered;
}

// Digits alone, 1 to `most` of them.
bool ReadNumber(std::string_view text, size_t most, guint64& number) {
  if (text.empty() || text.size() > most) return false;
  number = 0;
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return false;
    number = number * 10 + guint64(c - '0');
  }
  return true;
}

// "H:MM:SS.cc": the fraction is read as the decimal it is, whatever its
// digits (scripts have two).
bool ReadTime(std::string_view text, GstClockTime& time) {
  text = Trimmed(text);
  size_t first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  std::string_view seconds = text.substr(second + 1), fraction;
  if (size_t dot = seconds.find('.'); dot != std::string_view::npos) {
    fraction = seconds.substr(dot + 1);
    seconds = seconds.substr(0, dot);
  }
  guint64 h, m, s, f = 0;
  if (!ReadNumber(text.substr(0, first), kMostHourDigits, h) ||
      !ReadNumber(text.substr(first + 1, second - first - 1), kMostSexagesimalDigits, m) ||
      !ReadNumber(seconds, kMostSexagesimalDigits, s) ||
      (!fraction.empty() && !ReadNumber(fraction, kMostFractionDigits, f)))
    return false;
  for (size_t digits = fraction.size(); digits < kMostFractionDigits; ++digits) f *= 10;
  time = ((h * 60 + m) * 60 + s) * GST_SECOND + f;
  return true;
}

// The names in a Format line, in lower case.
std::vector<std::string> FieldNames(std::string_view line) {
  std::vector<std::string> names;
  for (std::string_view rest = line.substr(line.find(':') + 1);;) {
    size_t comma = rest.find(',');
    names.push_back(Lowered(Trimmed(rest.substr(0, comma))));
    if (comma == std::string_view::npos) return names;
    rest.remove_prefix(comma + 1);
  }
}

// The fields of a Dialogue line (after "Dialogue:") by the Format line's
// names; the last takes the rest of the line, commas and all. False when
// the line has too few fields, or times that cannot be read or an end
// no later than its start.
bool ReadEvent(std::string_view line, const std::vector<std::string>& format, int read_order, Event& event) {
  std::vector<std::string_view> values;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) return false;
    values.push_back(line.substr(0, comma));
    line.remove_prefix(comma + 1);
  }
  values.push_back(line);
  auto value = [&](std::string_view name) {
    for (size_t i = 0; i < format.size(); ++i)
      if (format[i] == name) return values[i];
    return std::string_view();
  };
  if (!ReadTime(value("start"), event.start) || !ReadTime(value("end"), event.end) || event.end <= event.start)
    return false;
  event.chunk = std::to_string(read_order);
  for (const char* field : kChunkFields) (event.chunk += ',') += value(field);
  return true;
}

// A script that is not UTF-8 is read in the locale's charset, else as
// Windows-1252, in which most older scripts were written; what neither
// reads becomes U+FFFD.
std::string Utf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), gssize(bytes.size()), nullptr)) return std::string(bytes);
  std::string converted;
  for (const std::string& charset : {AnsiCharset(), std::string("WINDOWS-1252")})
    if (ConvertText(charset.c_str(), "UTF-8", bytes, converted)) return converted;
  g_autofree gchar* valid = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
  return valid;
}

// The header is every line but the Dialogue lines of [Events], whose Format
// line is the one the chunks follow.
Script ReadScript(std::string_view bytes, bool ssa) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  const std::string text = Utf8(bytes);
  Script script;
  const std::string_view chunk_format = ssa ? kSsaEventFormat : kAssEventFormat;
  // a script without a Format line has the usual fields
  std::vector<std::string> format = FieldNames(chunk_format);
  bool in_events = false;
  int read_order = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view content = TrimmedStart(line);
    if (content.substr(0, 1) == "[") {
      in_events = Lowered(Trimmed(content)) == "[events]";
      (script.header += line) += '\n';
      if (in_events) (script.header += chunk_format) += '\n';
    } else if (in_events && content.substr(0, 7) == "Format:") {
      format = FieldNames(content);
    } else if (in_events && content.substr(0, 9) == "Dialogue:") {
      Event event;
      if (ReadEvent(TrimmedStart(content.substr(9)), format, read_order, event))
        script.events.push_back(std::move(event));
      ++read_order;
    } else {
      (script.header += line) += '\n';
    }
  }
  std::stable_sort(script.events.begin(), script.events.end(),
                   [](const Event& a, const Event& b) { return a.start < b.start; });
  return script;
}

struct SsaScriptParser {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  GByteArray* script;  // what has come since the start or the last flush; the sink's stream lock
  bool ssa;            // the caps name SSA; the sink's stream lock
  bool ended;          // the script has ended since the start or the last flush; the sink's stream lock
  GstSegment segment;  // where downstream's last seek asked to play; the object lock
  guint32 seqnum;      // that seek's, or GST_SEQNUM_INVALID
};
struct SsaScriptParserClass {
  GstElementClass parent_class;
};

GType SsaScriptParserType();
SsaScriptParser* Self(gpointer element) {
  return G_TYPE_CHECK_INSTANCE_CAST(element, SsaScriptParserType(), SsaScriptParser);
}

GstFlowReturn Chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  SsaScriptParser* self = Self(parent);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  bool fits = self->script->len + map.size <= kMostScriptBytes;
  if (fits) g_byte_array_append(self->script, map.data, guint(map.size));
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  if (fits) return GST_FLOW_OK;
  GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The subtitle script is too large."),
                    ("more than %zu bytes", kMostScriptBytes));
  return GST_FLOW_ERROR;
}

// At the script's end: its header, then the events that end after the
// segment's start, then EOS. False when they could not all be pushed.
bool PushScript(SsaScriptParser* self) {
  Script script =
      ReadScript(std::string_view(reinterpret_cast<const char*>(self->script->data), self->script->len), self->ssa);
  if (script.events.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The subtitle script holds no event that can be shown."), (nullptr));
    return false;
  }
  GST_OBJECT_LOCK(self);
  GstSegment segment = self->segment;
  guint32 seqnum = self->seqnum;
  GST_OBJECT_UNLOCK(self);

  g_autoptr(GstBuffer) header = gst_buffer_new_memdup(script.header.data(), script.header.size());
  g_autoptr(GstCaps) caps = gst_caps_new_simple(self->ssa ? "application/x-ssa" : "application/x-ass", "parsed",
                                                G_TYPE_BOOLEAN, TRUE, "codec_data", GST_TYPE_BUFFER, header, nullptr);
  // the same caps again would have the renderer read the header twice
  g_autoptr(GstCaps) current = gst_pad_get_current_caps(self->src);
  if (!current || !gst_caps_is_equal(current, caps)) gst_pad_push_event(self->src, gst_event_new_caps(caps));
  GstEvent* start = gst_event_new_segment(&segment);
  if (seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(start, seqnum);
  gst_pad_push_event(self->src, start);

  GstFlowReturn flow = GST_FLOW_OK;
  for (const Event& event : script.events) {
    if (event.end <= segment.start) continue;
    if (GST_CLOCK_TIME_IS_VALID(segment.stop) && event.start >= segment.stop) break;
    GstBuffer* buffer = gst_buffer_new_memdup(event.chunk.data(), event.chunk.size());
    GST_BUFFER_PTS(buffer) = event.start;
    GST_BUFFER_DURATION(buffer) = event.end - event.start;
    flow = gst_pad_push(self->src, buffer);
    if (flow != GST_FLOW_OK) break;
  }
  // flushing: a seek restarts the file
  if (flow == GST_FLOW_FLUSHING) return false;
  if (flow < GST_FLOW_EOS) {
    GST_ELEMENT_FLOW_ERROR(self, flow);
    return false;
  }
  return gst_pad_push_event(self->src, gst_event_new_eos());
}

gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  SsaScriptParser* self = Self(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps;
      gst_event_parse_caps(event, &caps);
      self->ssa = gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-ssa");
      gst_event_unref(event);
      return true;
    }
    case GST_EVENT_SEGMENT:
      // upstream's is in bytes; the events' own goes with them
      gst_event_unref(event);
      return true;
    case GST_EVENT_FLUSH_STOP:
      g_byte_array_set_size(self->script, 0);
      self->ended = false;
      return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_STREAM_GROUP_DONE:
    case GST_EVENT_GAP:
    case GST_EVENT_EOS:
      // The script's end is the first of these: in playbin the file's EOS
      // is held back until every stream has ended, decodebin sends
      // stream-group-done before it, and the stream synchronizer a gap in
      // its place. The renderer waits for a subtitle stream that has not
      // ended, so the events are followed by an EOS of their own.
      gst_event_unref(event);
      if (self->ended) return true;
      self->ended = true;
      return PushScript(self);
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

// The file is read again from its start, as subparse does: its events are
// then pushed from the new segment's start.
gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return gst_pad_event_default(pad, parent, event);
  SsaScriptParser* self = Self(parent);
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  const guint32 seqnum = gst_event_get_seqnum(event);
  gst_event_unref(event);
  if (format != GST_FORMAT_TIME || !(flags & GST_SEEK_FLAG_FLUSH) || rate <= 0) return false;

  // set before the restart: the file's new streaming thread may reach its
  // end before the seek returns
  GST_OBJECT_LOCK(self);
  const GstSegment before = self->segment;
  const guint32 seqnum_before = self->seqnum;
  gst_segment_do_seek(&self->segment, rate, format, flags, start_type, guint64(start), stop_type, guint64(stop),
                      nullptr);
  self->seqnum = seqnum;
  GST_OBJECT_UNLOCK(self);

  GstEvent* restart =
      gst_event_new_seek(1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1);
  gst_event_set_seqnum(restart, seqnum);
  if (gst_pad_push_event(self->sink, restart)) return true;
  GST_OBJECT_LOCK(self);
  self->segment = before;
  self->seqnum = seqnum_before;
  GST_OBJECT_UNLOCK(self);
  return false;
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  SsaScriptParser* self = Self(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    GST_OBJECT_LOCK(self);
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    self->seqnum = GST_SEQNUM_INVALID;
    GST_OBJECT_UNLOCK(self);
  }
  auto* parent = GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(element)));
  GstStateChangeReturn result = parent->change_state(element, transition);
  // the pads are inactive: no streaming thread holds the script
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    g_byte_array_set_size(self->script, 0);
    self->ended = false;
  }
  return result;
}

void Finalize(GObject* object) {
  g_byte_array_unref(Self(object)->script);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void InitClass(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  element_class->change_state = ChangeState;
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kSinkCaps)));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kSrcCaps)));
  // "Parser/Subtitle" is what playbin's subtitle overlay looks for
  gst_element_class_set_static_metadata(element_class, "SSA/ASS script parser", "Codec/Parser/Subtitle",
                                        "Reads a whole SSA/ASS script into its timed events", "Tolvenik");
}

void InitInstance(GTypeInstance* instance, gpointer klass) {
  SsaScriptParser* self = Self(instance);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  self->sink = gst_pad_new_from_template(gst_element_class_get_pad_template(element_class, "sink"), "sink");
  gst_pad_set_chain_function(self->sink, Chain);
  gst_pad_set_event_function(self->sink, SinkEvent);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_template(gst_element_class_get_pad_template(element_class, "src"), "src");
  gst_pad_set_event_function(self->src, SrcEvent);
  gst_pad_use_fixed_caps(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  self->script = g_byte_array_new();
  gst_segment_init(&self->segment, GST_FORMAT_TIME);
  self->seqnum = GST_SEQNUM_INVALID;
}

GType SsaScriptParserType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(SsaScriptParserClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(SsaScriptParser);
    info.instance_init = InitInstance;
    return g_type_register_static(GST_TYPE_ELEMENT, "TolvenikSsaScriptParser", &info, GTypeFlags(0));
  }();
  return type;
}

gboolean InitPlugin(GstPlugin* plugin) {
  // playbin's subtitle overlay tries parsers and renderers by rank, and
  // assrender, which takes the unparsed script too, is primary
  return gst_element_register(plugin, kSsaScriptParserName, GST_RANK_PRIMARY + 1, SsaScriptParserType());
}

}  // namespace

bool RegisterSsaScriptParser() {
  return RegisterProcessPlugin(kSsaScriptParserName, "tolvenikssascript", "SSA/ASS subtitle scripts", InitPlugin);
}
