#include "linux/graph/yuv_converter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace {

using std::chrono::milliseconds;

// One small picture through a pipeline, on a busy machine.
constexpr milliseconds kPictureBound{20000};

// Rounding in either converter, and libyuv's chroma taken as it stands
// where GStreamer's interpolates between samples.
constexpr int kMostDifference = 2;
// Scaled, libyuv's box filter against GStreamer's cubic one; a plane or
// stride mixed up is tens to hundreds off.
constexpr int kMostScaledDifference = 12;

struct Case {
  const char* name;
  const char* format;
  GstVideoColorMatrix matrix;
  GstVideoColorRange range;
  int width, height;
  int padding = 0;                    // bytes past each row's end
  int out_width = 0, out_height = 0;  // the picture's own when 0
  bool by_gstreamer = false;          // passed to GStreamer's converter, BGRx as it makes it
};

std::string PrintCase(const testing::TestParamInfo<Case>& info) { return info.param.name; }

void Start() {
  gst_init(nullptr, nullptr);
  static const bool registered = RegisterYuvConverter();
  ASSERT_TRUE(registered);
}

GstVideoInfo InfoOf(const Case& c) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, gst_video_format_from_string(c.format), c.width, c.height);
  info.colorimetry.matrix = c.matrix;
  info.colorimetry.range = c.range;
  // as SD pictures have it; GStreamer sites chroma differently from 720 rows up
  info.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;
  return info;
}

// Rises by one a step from 0 to `top`, then falls back, and so on.
int Triangle(int step, int top) {
  int phase = step % (2 * top);
  return phase < top ? phase : 2 * top - phase;
}

// A picture whose colours change by at most one a pixel, so that the way
// chroma is interpolated does not tell and the matrix and range do: red to
// cyan as far as libyuv's constants for BT.709 and BT.2020 are exact (they
// take 2 for the blue difference's weight, 2.11 and 2.14 there), and luma
// from near black to near white. Each row `padding` bytes longer than it
// needs, told in a video meta.
GstBuffer* TestPicture(const GstVideoInfo& info, int padding) {
  GstVideoInfo padded = info;
  gsize size = 0;
  for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&padded); ++plane) {
    padded.stride[plane] += padding;
    padded.offset[plane] = size;
    size += gsize(padded.stride[plane]) * GST_VIDEO_INFO_COMP_HEIGHT(&padded, plane);
  }
  padded.size = size;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                 GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                 GST_VIDEO_INFO_N_PLANES(&info), padded.offset, padded.stride);
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE)) return buffer;
  int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
  // the components' values at 8 bits, for pixel (x, y) of the picture
  auto luma = [](int x, int y) { return 20 + Triangle(x + y, 200); };
  auto blue = [](int x, int) { return 114 + Triangle(x / 2, 14); };
  auto red = [](int, int y) { return 158 - Triangle(y / 2, 20); };
  auto put = [&](int plane, int x, int y, int step, int value) {
    auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) +
                y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_I420_10LE)
      reinterpret_cast<uint16_t*>(row)[x * step] = uint16_t(value << 2);
    else
      row[x * step] = uint8_t(value);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      switch (GST_VIDEO_FRAME_FORMAT(&frame)) {
        case GST_VIDEO_FORMAT_YUY2: {
          auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                      y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
          row[2 * x] = uint8_t(luma(x, y));
          row[2 * x + 1] = uint8_t(x % 2 ? red(x, y) : blue(x, y));
          break;
        }
        case GST_VIDEO_FORMAT_NV12:
          put(0, x, y, 1, luma(x, y));
          if (x % 2 == 0 && y % 2 == 0) {
            auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)) +
                        y / 2 * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
            row[x] = uint8_t(blue(x, y));
            row[x + 1] = uint8_t(red(x, y));
          }
          break;
        default:
          put(0, x, y, 1, luma(x, y));
          if (x % 2 == 0 && y % 2 == 0) {
            put(1, x / 2, y / 2, 1, blue(x, y));
            put(2, x / 2, y / 2, 1, red(x, y));
          }
      }
    }
  gst_video_frame_unmap(&frame);
  return buffer;
}

// The BGRx pictures's rows, without the padding byte or any past the row.
std::vector<uint8_t> Pixels(const GstVideoInfo& info, GstBuffer* buffer) {
  std::vector<uint8_t> pixels;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return pixels;
  for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(&frame); ++y) {
    auto* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int x = 0; x < GST_VIDEO_FRAME_WIDTH(&frame); ++x) pixels.insert(pixels.end(), row + 4 * x, row + 4 * x + 3);
  }
  gst_video_frame_unmap(&frame);
  return pixels;
}

// GStreamer's own conversion to `width` x `height`, as BGRx or in its
// general way, at 16 bits a channel (ARGB64) rounded to 8: from I420
// straight to BGRx it takes a faster way whose green is up to 5 off in
// limited range.
std::vector<uint8_t> GStreamers(const GstVideoInfo& in, GstBuffer* picture, int width, int height, bool bgrx) {
  GstVideoInfo out;
  gst_video_info_set_format(&out, bgrx ? GST_VIDEO_FORMAT_BGRx : GST_VIDEO_FORMAT_ARGB64, width, height);
  // no change of transfer function or primaries, which BGRx does not have
  out.colorimetry.transfer = in.colorimetry.transfer;
  out.colorimetry.primaries = in.colorimetry.primaries;
  GstVideoConverter* converter = gst_video_converter_new(const_cast<GstVideoInfo*>(&in), &out, nullptr);
  g_autoptr(GstBuffer) converted = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
  GstVideoFrame from, to;
  gst_video_frame_map(&from, &in, picture, GST_MAP_READ);
  gst_video_frame_map(&to, &out, converted, GST_MAP_WRITE);
  gst_video_converter_frame(converter, &from, &to);
  gst_video_converter_free(converter);
  gst_video_frame_unmap(&from);
  if (bgrx) {
    gst_video_frame_unmap(&to);
    return Pixels(out, converted);
  }
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&to, 0)) +
                                                  y * GST_VIDEO_FRAME_PLANE_STRIDE(&to, 0));
    for (int x = 0; x < width; ++x)
      for (int channel : {3, 2, 1}) pixels.push_back(uint8_t((row[4 * x + channel] + 128) / 257));
  }
  gst_video_frame_unmap(&to);
  return pixels;
}

// The converter's, in a pipeline that asks it for `out`.
std::vector<uint8_t> Ours(const GstVideoInfo& in, GstBuffer* picture, const GstVideoInfo& out) {
  g_autoptr(GstCaps) in_caps = gst_video_info_to_caps(&in);
  g_autoptr(GstCaps) out_caps = gst_video_info_to_caps(&out);
  g_autofree char* in_text = gst_caps_to_string(in_caps);
  g_autofree char* out_text = gst_caps_to_string(out_caps);
  std::string description = std::string("appsrc name=in format=time caps=\"") + in_text + "\" ! " + kYuvConverterName +
                            " ! capsfilter caps=\"" + out_text + "\" ! appsink name=out sync=false";
  GError* error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  g_autoptr(GstElement) source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstFlowReturn pushed;
  GST_BUFFER_PTS(picture) = 0;
  g_signal_emit_by_name(source, "push-buffer", picture, &pushed);
  g_signal_emit_by_name(source, "end-of-stream", &pushed);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "try-pull-sample", GstClockTime(Bound(kPictureBound).count()) * GST_MSECOND, &sample);
  std::vector<uint8_t> pixels;
  if (sample) {
    GstVideoInfo got;
    gst_video_info_from_caps(&got, gst_sample_get_caps(sample));
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&got), GST_VIDEO_FORMAT_BGRx);
    pixels = Pixels(got, gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return pixels;
}

class YuvConverterTest : public testing::TestWithParam<Case> {};

// Every channel of every pixel as GStreamer's own conversion makes it, near
// enough to be the same to the eye.
TEST_P(YuvConverterTest, ConvertsAsGStreamerDoes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Case& c = GetParam();
  GstVideoInfo in = InfoOf(c);
  GstVideoInfo out;
  gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGRx, c.out_width ? c.out_width : c.width,
                            c.out_height ? c.out_height : c.height);
  g_autoptr(GstBuffer) picture = TestPicture(in, c.padding);
  std::vector<uint8_t> expected =
      GStreamers(in, picture, GST_VIDEO_INFO_WIDTH(&out), GST_VIDEO_INFO_HEIGHT(&out), c.by_gstreamer);
  std::vector<uint8_t> got = Ours(in, picture, out);
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    int difference = std::abs(int(got[i]) - int(expected[i]));
    if (difference > worst) worst = difference, worst_at = i;
  }
  int row_bytes = 3 * GST_VIDEO_INFO_WIDTH(&out);
  EXPECT_LE(worst, c.out_width && !c.by_gstreamer ? kMostScaledDifference : kMostDifference)
      << "at x " << worst_at % row_bytes / 3 << ", y " << worst_at / row_bytes << ", channel " << worst_at % 3
      << " (BGR): " << int(got[worst_at]) << " against " << int(expected[worst_at]);
}

constexpr GstVideoColorMatrix k601 = GST_VIDEO_COLOR_MATRIX_BT601, k709 = GST_VIDEO_COLOR_MATRIX_BT709,
                              k2020 = GST_VIDEO_COLOR_MATRIX_BT2020;
constexpr GstVideoColorRange kLimited = GST_VIDEO_COLOR_RANGE_16_235, kFull = GST_VIDEO_COLOR_RANGE_0_255;

INSTANTIATE_TEST_SUITE_P(
    Pictures, YuvConverterTest,
    testing::Values(
        Case{
            .name = "I420_601_limited", .format = "I420", .matrix = k601, .range = kLimited, .width = 64, .height = 48},
        Case{.name = "I420_601_full_odd", .format = "I420", .matrix = k601, .range = kFull, .width = 33, .height = 17},
        Case{.name = "I420_709_limited_padded",
             .format = "I420",
             .matrix = k709,
             .range = kLimited,
             .width = 50,
             .height = 30,
             .padding = 24},
        Case{.name = "I420_709_full", .format = "I420", .matrix = k709, .range = kFull, .width = 64, .height = 36},
        Case{.name = "I420_2020_limited_odd",
             .format = "I420",
             .matrix = k2020,
             .range = kLimited,
             .width = 45,
             .height = 27},
        Case{.name = "NV12_709_limited_odd_padded",
             .format = "NV12",
             .matrix = k709,
             .range = kLimited,
             .width = 35,
             .height = 21,
             .padding = 12},
        Case{.name = "NV12_601_full", .format = "NV12", .matrix = k601, .range = kFull, .width = 64, .height = 48},
        Case{.name = "I420_10LE_709_limited_odd_padded",
             .format = "I420_10LE",
             .matrix = k709,
             .range = kLimited,
             .width = 31,
             .height = 19,
             .padding = 16},
        Case{.name = "I420_10LE_2020_full",
             .format = "I420_10LE",
             .matrix = k2020,
             .range = kFull,
             .width = 64,
             .height = 36},
        // shared among threads: 1080 rows
        Case{.name = "I420_709_limited_1080_rows",
             .format = "I420",
             .matrix = k709,
             .range = kLimited,
             .width = 96,
             .height = 1081},
        Case{.name = "NV12_halved",
             .format = "NV12",
             .matrix = k601,
             .range = kLimited,
             .width = 128,
             .height = 72,
             .out_width = 64,
             .out_height = 36},
        // scaled in its own format first
        Case{.name = "I420_709_limited_halved",
             .format = "I420",
             .matrix = k709,
             .range = kLimited,
             .width = 128,
             .height = 72,
             .out_width = 64,
             .out_height = 36},
        Case{.name = "NV12_601_limited_shrunk",
             .format = "NV12",
             .matrix = k601,
             .range = kLimited,
             .width = 99,
             .height = 61,
             .out_width = 40,
             .out_height = 24},
        Case{.name = "I420_10LE_709_limited_halved",
             .format = "I420_10LE",
             .matrix = k709,
             .range = kLimited,
             .width = 128,
             .height = 72,
             .out_width = 64,
             .out_height = 36},
        // what libyuv does not take, by GStreamer's converter
        Case{.name = "YUY2_601_limited",
             .format = "YUY2",
             .matrix = k601,
             .range = kLimited,
             .width = 64,
             .height = 48,
             .by_gstreamer = true},
        Case{.name = "I420_smpte240m",
             .format = "I420",
             .matrix = GST_VIDEO_COLOR_MATRIX_SMPTE240M,
             .range = kLimited,
             .width = 64,
             .height = 48,
             .out_width = 32,
             .out_height = 24,
             .by_gstreamer = true}),
    PrintCase);

}  // namespace
