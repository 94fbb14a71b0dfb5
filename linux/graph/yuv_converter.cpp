/*
 * Converts and scales raw video inside a GStreamer base transform, through libyuv where it has the
 * format and matrix and through GStreamer's converter elsewhere. During negotiation TransformCaps
 * says what may become what and FixateCaps picks one output; SetInfo then turns the agreed pair
 * into a Plan, which TransformFrame follows for each picture until the next negotiation. On the
 * libyuv path a picture is first scaled, if its size changes, in its own format, and then
 * converted to BGRx in bands of rows shared among threads. The Plan belongs to the element and is
 * replaced by SetInfo and freed by Stop or Finalize, so SetInfo must have run before a frame
 * arrives.
 */
#include "linux/graph/yuv_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <libyuv.h>

#include "linux/graph/decoder_threads.h"
#include "linux/graph/process_plugins.h"

namespace {

// Both pad templates use this. Caps that name no memory feature mean system memory.
constexpr const char kCaps[] =
    "video/x-raw, format = (string) " GST_VIDEO_FORMATS_ALL ", width = (int) [ 1, max ], height = (int) [ 1, max ]";

// Below this many output rows a band each is not worth a thread's start.
constexpr int kRowsPerThread = 540;

// A matrix and range libyuv converts with, as the caps' colorimetry says.
struct Matrix {
  GstVideoColorMatrix matrix;
  GstVideoColorRange range;
  const libyuv::YuvConstants* constants;
};

// ConstantsFor searches this for an exact match of matrix and range. A pair without a row, such as
// SMPTE 240M, goes to GStreamer's converter.
const Matrix kMatrices[] = {
    {GST_VIDEO_COLOR_MATRIX_BT601, GST_VIDEO_COLOR_RANGE_16_235, &libyuv::kYuvI601Constants},
    {GST_VIDEO_COLOR_MATRIX_BT601, GST_VIDEO_COLOR_RANGE_0_255, &libyuv::kYuvJPEGConstants},
    {GST_VIDEO_COLOR_MATRIX_BT709, GST_VIDEO_COLOR_RANGE_16_235, &libyuv::kYuvH709Constants},
    {GST_VIDEO_COLOR_MATRIX_BT709, GST_VIDEO_COLOR_RANGE_0_255, &libyuv::kYuvF709Constants},
    {GST_VIDEO_COLOR_MATRIX_BT2020, GST_VIDEO_COLOR_RANGE_16_235, &libyuv::kYuv2020Constants},
    {GST_VIDEO_COLOR_MATRIX_BT2020, GST_VIDEO_COLOR_RANGE_0_255, &libyuv::kYuvV2020Constants},
};

// How one negotiated pair of formats is converted: by libyuv (`constants`
// set), else by GStreamer's converter.
struct Plan {
  const libyuv::YuvConstants* constants = nullptr;
  // At least 1; also the number of bands a picture is cut into.
  int threads = 1;
  // the picture scaled in its own format, before conversion
  GstVideoInfo scaled_info;
  // Empty when input and output sizes agree, which TransformFrame takes as the sign to convert
  // straight from the input. Allocated once per negotiation and overwritten by each picture.
  std::vector<uint8_t> scaled;
  // Owned by the plan.
  GstVideoConverter* fallback = nullptr;
  ~Plan() {
    if (fallback) gst_video_converter_free(fallback);
  }
};

// GObject allocates this zero-filled and runs no C++ constructor or destructor, so the plan is a
// plain pointer that starts null and is deleted by hand. The parent must stay the first member, or
// the casts between the two types break.
struct YuvConverter {
  GstVideoFilter parent;
  Plan* plan;
};

struct YuvConverterClass {
  GstVideoFilterClass parent;
};

// Set by InitClass, so that Finalize can call the parent's finalize.
GstElementClass* parent_class = nullptr;

// Any raw video in system memory may become any format at any size; what it
// is now comes first, so that pictures pass through when downstream takes
// them as they are.
GstCaps* TransformCaps(GstBaseTransform*, GstPadDirection, GstCaps* caps, GstCaps* filter) {
  // The widening is the same in both directions, so the pad's direction is not looked at.
  GstCaps* converted = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* structure = gst_structure_copy(gst_caps_get_structure(caps, i));
    GstCapsFeatures* features = gst_caps_get_features(caps, i);
    // Structures in other kinds of memory are copied as they are: their pictures can pass through
    // but not be converted, as the frames must be mapped as plain planes.
    if (!gst_caps_features_is_any(features) &&
        gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) {
      gst_structure_set(structure, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT,
                        nullptr);
      // A missing field allows any value. Colorimetry and chroma siting go with the format, since
      // those of a 4:2:0 input need not suit an RGB output.
      gst_structure_remove_fields(structure, "format", "colorimetry", "chroma-site", nullptr);
      if (gst_structure_has_field(structure, "pixel-aspect-ratio"))
        gst_structure_set(structure, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1, nullptr);
    }
    gst_caps_append_structure_full(converted, structure, gst_caps_features_copy(features));
  }
  // The merge takes ownership of both arguments, while `caps` still belongs to the caller, hence
  // the extra reference.
  GstCaps* result = gst_caps_merge(gst_caps_ref(caps), converted);
  if (!filter) return result;
  // With this mode the result follows the order of the filter, which is the first argument.
  GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(result);
  return filtered;
}

// Whether `field` may be `text`, be it a single string or a list: a list of I420 and BGRx allows
// "BGRx". A missing field allows everything.
bool Allows(const GstStructure* structure, const char* field, const char* text) {
  const GValue* allowed = gst_structure_get_value(structure, field);
  if (!allowed) return true;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  g_value_set_string(&value, text);
  // gst_value_can_intersect would only compare the types
  bool can = gst_value_intersect(nullptr, allowed, &value);
  g_value_unset(&value);
  return can;
}

// The largest value the field allows. A missing field, or a kind other than an int or a range,
// counts as no limit; fixating to the nearest value then settles it.
int MostOf(const GstStructure* structure, const char* field) {
  const GValue* value = gst_structure_get_value(structure, field);
  if (!value) return G_MAXINT;
  if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value);
  if (GST_VALUE_HOLDS_INT_RANGE(value)) return gst_value_get_int_range_max(value);
  return G_MAXINT;
}

// The upper limit is applied before rounding, so that the result fits an int; the lower one keeps
// a very thin picture from getting a side of 0.
int Rounded(double value) { return std::max(1, int(std::lround(std::min(value, double(G_MAXINT))))); }

// As videoscale ! videoconvert choose: the format as it is when downstream
// takes it, else BGRx, else downstream's first; the picture's shape kept at
// its own size, or the largest that downstream allows; a size downstream
// fixes taken as it is.
GstCaps* FixateCaps(GstBaseTransform*, GstPadDirection, GstCaps* caps, GstCaps* othercaps) {
  // This function owns `othercaps`. Truncating leaves the first structure, downstream's preferred
  // one, and the caps must be writable before its fields are set.
  othercaps = gst_caps_make_writable(gst_caps_truncate(othercaps));
  GstStructure* out = gst_caps_get_structure(othercaps, 0);
  const GstStructure* in = gst_caps_get_structure(caps, 0);

  const char* format = gst_structure_get_string(in, "format");
  if (format && Allows(out, "format", format))
    gst_structure_set(out, "format", G_TYPE_STRING, format, nullptr);
  else if (Allows(out, "format", "BGRx"))
    gst_structure_set(out, "format", G_TYPE_STRING, "BGRx", nullptr);

  // The input's ratio stays 1/1 when its caps have none, as a failed read leaves the variables
  // alone.
  int in_par_n = 1, in_par_d = 1, out_par_n, out_par_d;
  gst_structure_get_fraction(in, "pixel-aspect-ratio", &in_par_n, &in_par_d);
  if (gst_structure_has_field(out, "pixel-aspect-ratio"))
    gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", in_par_n, in_par_d);
  else
    gst_structure_set(out, "pixel-aspect-ratio", GST_TYPE_FRACTION, in_par_n, in_par_d, nullptr);
  // Read back because downstream may not allow the input's ratio, and the size below must make up
  // for the difference.
  gst_structure_get_fraction(out, "pixel-aspect-ratio", &out_par_n, &out_par_d);

  int in_width = 0, in_height = 0;
  if (gst_structure_get_int(in, "width", &in_width) && gst_structure_get_int(in, "height", &in_height)) {
    // the picture's width over its height, in the output's pixels
    double shape = double(in_width) * in_par_n * out_par_d / (double(in_height) * in_par_d * out_par_n);
    int width = 0, height = 0;
    // Succeeds for a single value and fails for a range, so it tells whether downstream has fixed
    // the side.
    bool fixed_width = gst_structure_get_int(out, "width", &width);
    bool fixed_height = gst_structure_get_int(out, "height", &height);
    if (fixed_width && !fixed_height) {
      // A square-pixel 1920x1080 picture has shape 1.778, so a width fixed at 1280 gives a height
      // of 720.
      gst_structure_fixate_field_nearest_int(out, "height", Rounded(width / shape));
    } else if (fixed_height && !fixed_width) {
      gst_structure_fixate_field_nearest_int(out, "width", Rounded(height * shape));
    } else if (!fixed_width) {
      // A 720x576 picture with pixels of 16/15, shown in square ones, has shape 1.333 and becomes
      // 768x576. If downstream takes at most 640 across, fit is 640/768 and the result 640x480.
      // The 1.0 keeps a picture from being enlarged when downstream leaves the size open.
      double wide = in_height * shape, high = in_height;
      double fit = std::min({1.0, MostOf(out, "width") / wide, MostOf(out, "height") / high});
      gst_structure_fixate_field_nearest_int(out, "width", Rounded(wide * fit));
      gst_structure_fixate_field_nearest_int(out, "height", Rounded(high * fit));
    }
  }
  // Settles what is still open, such as a format list that holds neither the input's format nor
  // BGRx.
  return gst_caps_fixate(othercaps);
}

// Null sends the pair to GStreamer's converter. A format added here also needs its case in
// ScalePlane, ConvertRows and the plane count in TransformFrame.
const libyuv::YuvConstants* ConstantsFor(const GstVideoInfo* in, const GstVideoInfo* out) {
  GstVideoFormat from = GST_VIDEO_INFO_FORMAT(in);
  if (GST_VIDEO_INFO_FORMAT(out) != GST_VIDEO_FORMAT_BGRx) return nullptr;
  if (from != GST_VIDEO_FORMAT_I420 && from != GST_VIDEO_FORMAT_I420_10LE && from != GST_VIDEO_FORMAT_NV12)
    return nullptr;
  for (const Matrix& matrix : kMatrices)
    if (matrix.matrix == in->colorimetry.matrix && matrix.range == in->colorimetry.range) return matrix.constants;
  return nullptr;
}

gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
  auto* self = reinterpret_cast<YuvConverter*>(filter);
  // Caps can change in mid-stream; a fresh plan keeps no buffer or converter of the old size.
  delete self->plan;
  self->plan = new Plan;
  Plan& plan = *self->plan;
  plan.constants = ConstantsFor(in, out);
  // The division rounds down: 480 rows give 0, raised to 1, 1080 give 2 and 2160 give 4, if there
  // are as many CPUs.
  plan.threads = std::max(1, std::min(UsableCpus(), GST_VIDEO_INFO_HEIGHT(out) / kRowsPerThread));
  if (!plan.constants) {
    GstStructure* config =
        gst_structure_new("config", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, guint(plan.threads), nullptr);
    // Takes ownership of `config`. Null here makes SetInfo fail, which refuses the caps.
    plan.fallback = gst_video_converter_new(in, out, config);
    return plan.fallback != nullptr;
  }
  if (GST_VIDEO_INFO_WIDTH(in) != GST_VIDEO_INFO_WIDTH(out) ||
      GST_VIDEO_INFO_HEIGHT(in) != GST_VIDEO_INFO_HEIGHT(out)) {
    // The colorimetry this call fills in is a default and goes unused: the constants were already
    // chosen from the input's. Left unset when the sizes agree.
    gst_video_info_set_format(&plan.scaled_info, GST_VIDEO_INFO_FORMAT(in), GST_VIDEO_INFO_WIDTH(out),
                              GST_VIDEO_INFO_HEIGHT(out));
    plan.scaled.resize(GST_VIDEO_INFO_SIZE(&plan.scaled_info));
  }
  return true;
}

// One 4:2:0 picture's planes: Y, then U and V or the interleaved UV.
struct Planes {
  GstVideoFormat format;
  int width, height;
  // Borrowed from the frame or buffer they point into. For NV12 the third stays null with a stride
  // of 0.
  uint8_t* data[3];
  int stride[3];  // in bytes
};

Planes PlanesOf(GstVideoFrame* frame) {
  Planes planes = {GST_VIDEO_FRAME_FORMAT(frame), GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame), {}, {}};
  for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(frame) && i < 3; ++i) {
    planes.data[i] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i));
    // The mapped frame's own stride, which includes any padding a video meta declares.
    planes.stride[i] = GST_VIDEO_FRAME_PLANE_STRIDE(frame, i);
  }
  return planes;
}

Planes PlanesOf(const GstVideoInfo* info, uint8_t* data) {
  Planes planes = {GST_VIDEO_INFO_FORMAT(info), GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info), {}, {}};
  for (guint i = 0; i < GST_VIDEO_INFO_N_PLANES(info) && i < 3; ++i) {
    planes.data[i] = data + GST_VIDEO_INFO_PLANE_OFFSET(info, i);
    planes.stride[i] = GST_VIDEO_INFO_PLANE_STRIDE(info, i);
  }
  return planes;
}

const uint16_t* Words(const uint8_t* data) { return reinterpret_cast<const uint16_t*>(data); }
uint16_t* Words(uint8_t* data) { return reinterpret_cast<uint16_t*>(data); }

// Plane `plane` of `from` scaled into `to`'s; libyuv's 16-bit calls count
// strides in samples.
void ScalePlane(const Planes& from, const Planes& to, int plane) {
  int chroma = plane > 0;
  // Chroma sides round up, so that an odd last column or row keeps its sample: 33 luma columns
  // have 17 of chroma.
  int from_width = chroma ? (from.width + 1) / 2 : from.width,
      from_height = chroma ? (from.height + 1) / 2 : from.height;
  int to_width = chroma ? (to.width + 1) / 2 : to.width, to_height = chroma ? (to.height + 1) / 2 : to.height;
  // box filtering averages every source pixel a smaller picture stands for
  constexpr libyuv::FilterMode kFilter = libyuv::kFilterBox;
  if (from.format == GST_VIDEO_FORMAT_NV12 && chroma)
    libyuv::UVScale(from.data[1], from.stride[1], from_width, from_height, to.data[1], to.stride[1], to_width,
                    to_height, kFilter);
  else if (from.format == GST_VIDEO_FORMAT_I420_10LE)
    libyuv::ScalePlane_16(Words(from.data[plane]), from.stride[plane] / 2, from_width, from_height,
                          Words(to.data[plane]), to.stride[plane] / 2, to_width, to_height, kFilter);
  else
    libyuv::ScalePlane(from.data[plane], from.stride[plane], from_width, from_height, to.data[plane], to.stride[plane],
                       to_width, to_height, kFilter);
}

// Rows `top` (even) to `bottom` of `from` into BGRx, which libyuv calls ARGB.
void ConvertRows(const Planes& from, uint8_t* to, int to_stride, const libyuv::YuvConstants* constants, int top,
                 int bottom) {
  const uint8_t* y = from.data[0] + size_t(top) * from.stride[0];
  // Two luma rows share one chroma row, so a band from row 540 starts at chroma row 270. An odd
  // `top` would pair rows with the wrong chroma.
  const uint8_t* u = from.data[1] + size_t(top / 2) * from.stride[1];
  // Not read for NV12, whose U and V are both in the second plane.
  const uint8_t* v = from.data[2] + size_t(top / 2) * from.stride[2];
  uint8_t* row = to + size_t(top) * to_stride;
  int rows = bottom - top;
  switch (from.format) {
    case GST_VIDEO_FORMAT_NV12:
      libyuv::NV12ToARGBMatrix(y, from.stride[0], u, from.stride[1], row, to_stride, constants, from.width, rows);
      break;
    case GST_VIDEO_FORMAT_I420_10LE:
      libyuv::I010ToARGBMatrix(Words(y), from.stride[0] / 2, Words(u), from.stride[1] / 2, Words(v), from.stride[2] / 2,
                               row, to_stride, constants, from.width, rows);
      break;
    // I420, the one other format ConstantsFor lets through.
    default:
      libyuv::I420ToARGBMatrix(y, from.stride[0], u, from.stride[1], v, from.stride[2], row, to_stride, constants,
                               from.width, rows);
  }
}

// Each job but the first on a thread of its own, the first on this one.
template <typename Job>
void Share(int threads, Job job) {
  // Each thread gets a copy of the job, but the jobs here capture by reference, so all must be
  // joined before the caller's variables go away. With one thread none is started.
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back(job, i);
  job(0);
  for (std::thread& other : others) other.join();
}

GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  auto* self = reinterpret_cast<YuvConverter*>(filter);
  Plan& plan = *self->plan;
  if (plan.fallback) {
    gst_video_converter_frame(plan.fallback, in, out);
    return GST_FLOW_OK;
  }
  Planes from = PlanesOf(in);
  if (!plan.scaled.empty()) {
    Planes to = PlanesOf(&plan.scaled_info, plan.scaled.data());
    int planes = from.format == GST_VIDEO_FORMAT_NV12 ? 2 : 3;
    // the luma is most of the work: on a thread of its own, the chroma on another
    Share(std::min(plan.threads, 2), [&](int job) {
      // Job 0 scales the luma and job 1 the chroma planes; with a single thread job 0 does them
      // all.
      for (int plane = 0; plane < planes; ++plane)
        if ((plane == 0) == (job == 0) || plan.threads == 1) ScalePlane(from, to, plane);
    });
    // From here on the picture has the output's size in the input's format, so the conversion
    // below serves both cases.
    from = to;
  }
  auto* to = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
  int to_stride = GST_VIDEO_FRAME_PLANE_STRIDE(out, 0);
  // bands start on even rows, where a chroma row starts
  int band = (from.height / plan.threads + 1) & ~1;
  Share(plan.threads, [&](int job) {
    int top = std::min(from.height, job * band);
    // The last band takes what rounding leaves over: 1081 rows on two threads give a band of 540,
    // so rows 0 to 540 and 540 to 1081. Bands do not overlap, so the threads write to the output
    // without a lock.
    int bottom = job == plan.threads - 1 ? from.height : std::min(from.height, top + band);
    if (top < bottom) ConvertRows(from, to, to_stride, plan.constants, top, bottom);
  });
  return GST_FLOW_OK;
}

gboolean Stop(GstBaseTransform* transform) {
  auto* self = reinterpret_cast<YuvConverter*>(transform);
  delete self->plan;
  // Finalize and the next SetInfo delete the plan too, so the pointer must not dangle.
  self->plan = nullptr;
  return true;
}

void Finalize(GObject* object) {
  auto* self = reinterpret_cast<YuvConverter*>(object);
  delete self->plan;
  // Comes last, as the parent's finalize ends the object that holds the plan.
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void InitClass(gpointer klass, gpointer) {
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kCaps)));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(kCaps)));
  gst_element_class_set_static_metadata(element_class, "Video converter and scaler (libyuv)",
                                        "Filter/Converter/Video/Scaler", "Converts and scales video with libyuv",
                                        "Tolvenik");
  GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->transform_caps = TransformCaps;
  transform_class->fixate_caps = FixateCaps;
  transform_class->stop = Stop;
  // With equal caps on both pads the base class forwards buffers without calling TransformFrame.
  transform_class->passthrough_on_same_caps = true;
  GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);
  filter_class->set_info = SetInfo;
  filter_class->transform_frame = TransformFrame;
}

// The type name can be registered once per process; the static makes later calls return the same
// type, also when threads race for the first one.
GType YuvConverterType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(YuvConverterClass);
    info.class_init = InitClass;
    info.instance_size = sizeof(YuvConverter);
    return g_type_register_static(GST_TYPE_VIDEO_FILTER, "TolvenikYuvConverter", &info, GTypeFlags(0));
  }();
  return type;
}

gboolean InitPlugin(GstPlugin* plugin) {
  // only ever made by name, never chosen by playbin or decodebin
  return gst_element_register(plugin, kYuvConverterName, GST_RANK_NONE, YuvConverterType());
}

}  // namespace

bool RegisterYuvConverter() {
  return RegisterProcessPlugin(kYuvConverterName, "tolvenikyuv", "Video conversion with libyuv", InitPlugin);
}
