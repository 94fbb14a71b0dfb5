#include "linux/graph/dav1d_decoder.h"

#include <dav1d/dav1d.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cerrno>
#include <cstring>

#include "linux/graph/decoder_threads.h"
#include "linux/graph/process_plugins.h"

namespace {

// Pictures larger than 8192x8192 (twice 8K UHD's height) are refused before
// dav1d allocates them: a damaged header can claim 65535x65535.
constexpr unsigned kMaxPicturePixels = 8192u * 8192u;

// What dav1d gives, and the GStreamer format that has its planes as they are
// (dav1d keeps more than 8 bits in the low bits of 16-bit words).
struct PictureFormat {
  Dav1dPixelLayout layout;
  int bits;
  GstVideoFormat format;
};
constexpr PictureFormat kPictureFormats[] = {
    {DAV1D_PIXEL_LAYOUT_I420, 8, GST_VIDEO_FORMAT_I420},
    {DAV1D_PIXEL_LAYOUT_I420, 10, GST_VIDEO_FORMAT_I420_10LE},
    {DAV1D_PIXEL_LAYOUT_I420, 12, GST_VIDEO_FORMAT_I420_12LE},
    {DAV1D_PIXEL_LAYOUT_I422, 8, GST_VIDEO_FORMAT_Y42B},
    {DAV1D_PIXEL_LAYOUT_I422, 10, GST_VIDEO_FORMAT_I422_10LE},
    {DAV1D_PIXEL_LAYOUT_I422, 12, GST_VIDEO_FORMAT_I422_12LE},
    {DAV1D_PIXEL_LAYOUT_I444, 8, GST_VIDEO_FORMAT_Y444},
    {DAV1D_PIXEL_LAYOUT_I444, 10, GST_VIDEO_FORMAT_Y444_10LE},
    {DAV1D_PIXEL_LAYOUT_I444, 12, GST_VIDEO_FORMAT_Y444_12LE},
    {DAV1D_PIXEL_LAYOUT_I400, 8, GST_VIDEO_FORMAT_GRAY8},
};

// The bytes of an av1C box before its OBUs: marker and version, profile
// and level, tier and depth, and the initial presentation delay.
constexpr gsize kConfigHeaderSize = 4;

// The frame number of data that belongs to no frame.
constexpr int64_t kNoFrame = -1;

GstVideoFormat FormatOf(const Dav1dPicture& picture) {
  for (const PictureFormat& known : kPictureFormats)
    if (known.layout == picture.p.layout && known.bits == picture.p.bpc) return known.format;
  return GST_VIDEO_FORMAT_UNKNOWN;
}

// The input in temporal units, as av1parse gives them: one shown picture
// each, so that a picture is matched to its frame by the frame's number.
constexpr char kSinkCaps[] = "video/x-av1, stream-format = (string) obu-stream, alignment = (string) tu";
constexpr char kSrcCaps[] =
    "video/x-raw, format = (string) { I420, I420_10LE, I420_12LE, Y42B, I422_10LE, I422_12LE, Y444, Y444_10LE, "
    "Y444_12LE, GRAY8 }, width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]";

struct Dav1dDecoder {
  GstVideoDecoder parent;
  Dav1dContext* context;
  GstVideoCodecState* input_state;
  bool downstream_takes_strides;  // GstVideoMeta: pictures go in dav1d's own memory
};
struct Dav1dDecoderClass {
  GstVideoDecoderClass parent_class;
};

GType Dav1dDecoderType();
Dav1dDecoder* Self(GstVideoDecoder* decoder) {
  return G_TYPE_CHECK_INSTANCE_CAST(decoder, Dav1dDecoderType(), Dav1dDecoder);
}

// dav1d writes its complaints about a damaged stream on stderr, where the
// player writes only its own texts; they go to GStreamer's debug log.
void LogToGStreamer(void* element, const char* format, va_list arguments) {
  gst_debug_log_valist(GST_CAT_DEFAULT, GST_LEVEL_INFO, __FILE__, "dav1d", __LINE__, G_OBJECT(element), format,
                       arguments);
}

void CloseContext(Dav1dDecoder* self) {
  if (self->context) dav1d_close(&self->context);
}

bool OpenContext(Dav1dDecoder* self, int threads) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = threads;
  settings.frame_size_limit = kMaxPicturePixels;
  settings.logger.cookie = self;
  settings.logger.callback = LogToGStreamer;
  return dav1d_open(&self->context, &settings) == 0;
}

// Frames before `number` will not get a picture any more (their data was
// damaged, or held no shown picture): the base class would keep them until
// the end of the stream.
void ReleaseFramesBefore(GstVideoDecoder* decoder, guint32 number) {
  GList* frames = gst_video_decoder_get_frames(decoder);
  for (GList* item = frames; item; item = item->next) {
    auto* frame = static_cast<GstVideoCodecFrame*>(item->data);
    if (frame->system_frame_number < number)
      gst_video_decoder_release_frame(decoder, frame);
    else
      gst_video_codec_frame_unref(frame);
  }
  g_list_free(frames);
}

void CopyPicture(const Dav1dPicture& picture, GstVideoFrame* frame) {
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(frame); ++plane) {
    const auto* from = static_cast<const guint8*>(picture.data[plane]);
    ptrdiff_t from_stride = picture.stride[plane == 0 ? 0 : 1];
    auto* to = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
    gint to_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
    size_t row = size_t(GST_VIDEO_FRAME_COMP_WIDTH(frame, plane)) * GST_VIDEO_FRAME_COMP_PSTRIDE(frame, plane);
    for (gint y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(frame, plane); ++y)
      memcpy(to + y * to_stride, from + y * from_stride, row);
  }
}

// A picture of dav1d's, held until the last of its planes' memories goes:
// a buffer's memories may be shared into other buffers that outlive it.
struct HeldPicture {
  Dav1dPicture picture;
  gint planes_held;
};

void ReleasePlane(gpointer held_picture) {
  auto* held = static_cast<HeldPicture*>(held_picture);
  if (!g_atomic_int_dec_and_test(&held->planes_held)) return;
  dav1d_picture_unref(&held->picture);
  delete held;
}

// The picture as a buffer over dav1d's memory, its planes and strides in a
// GstVideoMeta; consumes `picture`. Saves a copy of every picture (at
// 1080p, 3 MB each) where downstream reads strides.
GstBuffer* WrapPicture(Dav1dPicture* picture, const GstVideoInfo& info) {
  auto* held = new HeldPicture{*picture, 0};
  *picture = {};
  const guint planes = GST_VIDEO_INFO_N_PLANES(&info);
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  gint strides[GST_VIDEO_MAX_PLANES] = {};
  GstBuffer* buffer = gst_buffer_new();
  g_atomic_int_set(&held->planes_held, gint(planes));
  gsize offset = 0;
  for (guint plane = 0; plane < planes; ++plane) {
    strides[plane] = gint(held->picture.stride[plane == 0 ? 0 : 1]);
    offsets[plane] = offset;
    gsize size = gsize(strides[plane]) * GST_VIDEO_INFO_COMP_HEIGHT(&info, plane);
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, held->picture.data[plane], size,
                                                            0, size, held, ReleasePlane));
    offset += size;
  }
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                 GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), planes, offsets, strides);
  return buffer;
}

// Sends a picture downstream in its frame; consumes `picture`.
GstFlowReturn Output(GstVideoDecoder* decoder, Dav1dPicture* picture) {
  Dav1dDecoder* self = Self(decoder);
  GstVideoFormat format = FormatOf(*picture);
  if (format == GST_VIDEO_FORMAT_UNKNOWN) {
    GST_ELEMENT_ERROR(decoder, STREAM, NOT_IMPLEMENTED, (nullptr),
                      ("pictures of layout %d with %d bits are not supported", picture->p.layout, picture->p.bpc));
    dav1d_picture_unref(picture);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder);
  bool same = state && GST_VIDEO_INFO_FORMAT(&state->info) == format &&
              GST_VIDEO_INFO_WIDTH(&state->info) == picture->p.w && GST_VIDEO_INFO_HEIGHT(&state->info) == picture->p.h;
  if (state) gst_video_codec_state_unref(state);
  if (!same) {
    gst_video_codec_state_unref(
        gst_video_decoder_set_output_state(decoder, format, picture->p.w, picture->p.h, self->input_state));
    if (!gst_video_decoder_negotiate(decoder)) {
      dav1d_picture_unref(picture);
      return GST_FLOW_NOT_NEGOTIATED;
    }
  }

  auto number = guint32(picture->m.timestamp);
  GstVideoCodecFrame* frame = gst_video_decoder_get_frame(decoder, int(number));
  if (!frame) {
    // its frame went at a flush
    dav1d_picture_unref(picture);
    return GST_FLOW_OK;
  }
  if (self->downstream_takes_strides) {
    GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);
    frame->output_buffer = WrapPicture(picture, output->info);
    gst_video_codec_state_unref(output);
    GstFlowReturn result = gst_video_decoder_finish_frame(decoder, frame);
    ReleaseFramesBefore(decoder, number);
    return result;
  }
  GstFlowReturn result = gst_video_decoder_allocate_output_frame(decoder, frame);
  if (result == GST_FLOW_OK) {
    GstVideoCodecState* output = gst_video_decoder_get_output_state(decoder);
    GstVideoFrame mapped;
    if (gst_video_frame_map(&mapped, &output->info, frame->output_buffer, GST_MAP_WRITE)) {
      CopyPicture(*picture, &mapped);
      gst_video_frame_unmap(&mapped);
      result = gst_video_decoder_finish_frame(decoder, frame);
    } else {
      GST_ELEMENT_ERROR(decoder, CORE, FAILED, (nullptr), ("a picture's buffer could not be written"));
      gst_video_decoder_release_frame(decoder, frame);
      result = GST_FLOW_ERROR;
    }
    gst_video_codec_state_unref(output);
  } else {
    gst_video_decoder_release_frame(decoder, frame);
  }
  dav1d_picture_unref(picture);
  ReleaseFramesBefore(decoder, number);
  return result;
}

// A failure of dav1d's on damaged data: counted by the base class, which
// ends the stream only after several.
GstFlowReturn DecodeError(GstVideoDecoder* decoder, int code) {
  GstFlowReturn result = GST_FLOW_OK;
  GST_VIDEO_DECODER_ERROR(decoder, 1, STREAM, DECODE, ("Could not decode stream."),
                          ("dav1d failed: %s", g_strerror(-code)), result);
  return result;
}

// Takes every picture dav1d has ready; with `draining`, every picture it
// still holds.
GstFlowReturn TakePictures(GstVideoDecoder* decoder, bool draining) {
  Dav1dDecoder* self = Self(decoder);
  for (;;) {
    Dav1dPicture picture = {};
    int code = dav1d_get_picture(self->context, &picture);
    if (code == DAV1D_ERR(EAGAIN)) return GST_FLOW_OK;
    GstFlowReturn result = code < 0 ? DecodeError(decoder, code) : Output(decoder, &picture);
    if (result != GST_FLOW_OK) return result;
    if (code < 0 && !draining) return GST_FLOW_OK;
  }
}

GstFlowReturn HandleFrame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame) {
  Dav1dDecoder* self = Self(decoder);
  if (!self->context) {
    gst_video_decoder_drop_frame(decoder, frame);
    GST_ELEMENT_ERROR(decoder, CORE, NEGOTIATION, (nullptr), ("data came before caps"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  Dav1dData data = {};
  gsize size = gst_buffer_get_size(frame->input_buffer);
  guint8* bytes = size ? dav1d_data_create(&data, size) : nullptr;
  if (!bytes) {
    gst_video_decoder_drop_frame(decoder, frame);
    return size ? GST_FLOW_ERROR : GST_FLOW_OK;
  }
  gst_buffer_extract(frame->input_buffer, 0, bytes, size);
  data.m.timestamp = frame->system_frame_number;
  gst_video_codec_frame_unref(frame);  // the base class keeps it until its picture comes

  // dav1d takes no more data while its pictures are not taken
  GstFlowReturn result = GST_FLOW_OK;
  while (data.sz > 0 && result == GST_FLOW_OK) {
    int code = dav1d_send_data(self->context, &data);
    if (code < 0 && code != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&data);
      result = DecodeError(decoder, code);
      break;
    }
    result = TakePictures(decoder, false);
  }
  if (data.sz > 0) dav1d_data_unref(&data);
  return result;
}

GstFlowReturn Drain(GstVideoDecoder* decoder) {
  return Self(decoder)->context ? TakePictures(decoder, true) : GST_FLOW_OK;
}

gboolean SetFormat(GstVideoDecoder* decoder, GstVideoCodecState* state) {
  Dav1dDecoder* self = Self(decoder);
  if (self->context) {
    Drain(decoder);
    CloseContext(self);
  }
  if (self->input_state) gst_video_codec_state_unref(self->input_state);
  self->input_state = gst_video_codec_state_ref(state);
  const GstVideoInfo& info = state->info;
  int threads = DecoderThreads(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_INFO_FPS_N(&info),
                               GST_VIDEO_INFO_FPS_D(&info), UsableCpus());
  if (!OpenContext(self, threads)) {
    GST_ELEMENT_ERROR(decoder, LIBRARY, INIT, (nullptr), ("dav1d could not be started"));
    return false;
  }
  // The container's configuration (av1C: 4 bytes, then OBUs) may hold the
  // only sequence header before the first key frame's.
  gsize size = state->codec_data ? gst_buffer_get_size(state->codec_data) : 0;
  Dav1dData data = {};
  guint8* bytes = size > kConfigHeaderSize ? dav1d_data_create(&data, size - kConfigHeaderSize) : nullptr;
  if (bytes) {
    gst_buffer_extract(state->codec_data, kConfigHeaderSize, bytes, size - kConfigHeaderSize);
    data.m.timestamp = kNoFrame;
    // a damaged configuration is dav1d's to skip; the stream's own headers follow
    if (dav1d_send_data(self->context, &data) < 0) dav1d_data_unref(&data);
  }
  return true;
}

gboolean DecideAllocation(GstVideoDecoder* decoder, GstQuery* query) {
  auto* parent = GST_VIDEO_DECODER_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(decoder)));
  if (!parent->decide_allocation(decoder, query)) return false;
  Self(decoder)->downstream_takes_strides = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return true;
}

gboolean Flush(GstVideoDecoder* decoder) {
  Dav1dDecoder* self = Self(decoder);
  if (self->context) dav1d_flush(self->context);
  return true;
}

gboolean Stop(GstVideoDecoder* decoder) {
  Dav1dDecoder* self = Self(decoder);
  CloseContext(self);
  if (self->input_state) gst_video_codec_state_unref(self->input_state);
  self->input_state = nullptr;
  return true;
}

void InitClass(gpointer klass, gpointer) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kSinkCaps)));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kSrcCaps)));
  gst_element_class_set_static_metadata(element_class, "AV1 decoder (dav1d)", "Codec/Decoder/Video",
                                        "Decodes AV1 with libdav1d", "Tolvenik");
  GstVideoDecoderClass* decoder_class = GST_VIDEO_DECODER_CLASS(klass);
  decoder_class->stop = Stop;
  decoder_class->set_format = SetFormat;
  decoder_class->handle_frame = HandleFrame;
  decoder_class->decide_allocation = DecideAllocation;
  decoder_class->flush = Flush;
  decoder_class->drain = Drain;
  decoder_class->finish = Drain;
}

void InitInstance(GTypeInstance* instance, gpointer) {
  auto* decoder = reinterpret_cast<GstVideoDecoder*>(instance);
  gst_video_decoder_set_packetized(decoder, true);
  gst_video_decoder_set_needs_format(decoder, true);
}

GType Dav1dDecoderType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(Dav1dDecoderClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(Dav1dDecoder);
    info.instance_init = InitInstance;
    return g_type_register_static(GST_TYPE_VIDEO_DECODER, "TolvenikDav1dDecoder", &info, GTypeFlags(0));
  }();
  return type;
}

gboolean InitPlugin(GstPlugin* plugin) {
  // GStreamer's own AV1 decoder is ranked secondary
  return gst_element_register(plugin, kDav1dDecoderName, GST_RANK_PRIMARY, Dav1dDecoderType());
}

}  // namespace

bool RegisterDav1dDecoder() {
  return RegisterProcessPlugin(kDav1dDecoderName, "tolvenikdav1d", "AV1 decoding with libdav1d", InitPlugin);
}
