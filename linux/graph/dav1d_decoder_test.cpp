#include "linux/graph/dav1d_decoder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/clips.h"
#include "tests/mutate.h"

namespace {

using std::chrono::milliseconds;

// A small clip's whole decode, or a seek and the rest, on a busy machine.
constexpr milliseconds kDecodeBound{30000};

// 2 s of the test picture at 15 frames a second, a key frame every 8, made
// with ffmpeg in `pixel_format` (yuv420p, yuv420p10le); "" when it cannot be.
std::string MakeAv1Clip(const std::string& pixel_format) {
  std::string path = TestClips().folder + "/av1 " + pixel_format + ".mkv";
  ChildOptions ffmpeg;
  ffmpeg.argv = {"ffmpeg",   "-nostdin",   "-loglevel",
                 "error",    "-y",         "-f",
                 "lavfi",    "-i",         "testsrc=size=160x120:rate=15:duration=2",
                 "-c:v",     "libsvtav1",  "-preset",
                 "12",       "-g",         "8",
                 "-pix_fmt", pixel_format, path};
  ffmpeg.limit = Bound(milliseconds(60000));
  return RunChild(ffmpeg).status == 0 ? path : "";
}

struct Picture {
  GstClockTime time;
  std::string format;
  std::string pixels;  // the visible rows of every plane
};

void KeepPicture(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer pictures) {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  GstVideoInfo info;
  GstVideoFrame frame;
  if (!caps || !gst_video_info_from_caps(&info, caps) || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
    return;
  Picture picture = {GST_BUFFER_PTS(buffer), gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), ""};
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
    const auto* data = static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    size_t row = size_t(GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane)) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, plane);
    for (gint y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane); ++y)
      picture.pixels.append(data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane), row);
  }
  gst_video_frame_unmap(&frame);
  static_cast<std::vector<Picture>*>(pictures)->push_back(std::move(picture));
}

struct Decoded {
  bool stuck = false;  // neither at its end nor failed within the bound
  std::string error;   // the first error's words
  std::vector<Picture> pictures;
  std::vector<std::string> decoders;  // the factories of the decoders used
};

void NoteDecoder(GstBin*, GstBin*, GstElement* element, gpointer decoders) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
    static_cast<std::vector<std::string>*>(decoders)->push_back(gst_plugin_feature_get_name(factory));
}

// Decodes the file through `decode` (gst-launch's syntax, between the file's
// source and a sink that keeps each picture) to its end or its first error;
// with a `seek_to`, prerolls, seeks there and keeps only what follows.
Decoded Decode(const std::string& path, const std::string& decode, GstClockTime seek_to = GST_CLOCK_TIME_NONE) {
  gst_init(nullptr, nullptr);
  static const bool registered = RegisterDav1dDecoder();
  EXPECT_TRUE(registered);
  Decoded decoded;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(
      ("filesrc name=file ! " + decode + " ! fakesink name=sink signal-handoffs=true sync=false").c_str(), &error);
  if (!pipeline) {
    decoded.error = error ? error->message : "no pipeline";
    return decoded;
  }
  g_autoptr(GstElement) file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(file, "location", path.c_str(), nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(KeepPicture), &decoded.pictures);
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(NoteDecoder), &decoded.decoders);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  // Whether the message came; false at an error, or when the bound passed.
  auto wait_for = [&](GstMessageType type) {
    g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(bus, Bound(kDecodeBound).count() * GST_MSECOND,
                                                               GstMessageType(type | GST_MESSAGE_ERROR));
    if (!message) {
      decoded.stuck = true;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      g_autoptr(GError) failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      decoded.error = failure->message;
    }
    return message && GST_MESSAGE_TYPE(message) == type;
  };
  bool ready = true;
  if (GST_CLOCK_TIME_IS_VALID(seek_to)) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // prerolled, the streaming thread waits and hands over nothing
    ready = wait_for(GST_MESSAGE_ASYNC_DONE);
    decoded.pictures.clear();
    ready = ready &&
            gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), seek_to) &&
            wait_for(GST_MESSAGE_ASYNC_DONE);
  }
  if (ready) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    wait_for(GST_MESSAGE_EOS);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return decoded;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// AV1 decoders must give the same pictures to the bit; libaom's is the
// platform's own, so the pictures of this one are checked against it.
TEST(Dav1dDecoder, IsChosenForAv1AndGivesTheSamePicturesAsLibaom) {
  const struct {
    std::string pixel_format;
    std::string format;
  } cases[] = {{"yuv420p", "I420"}, {"yuv420p10le", "I420_10LE"}};
  // The sink takes pictures as buffers of its own; a converter reads them
  // in the decoder's memory, with its strides.
  const std::string into_sink = "", into_converter = " ! videoconvert ! video/x-raw,format=Y444_16LE";
  for (const auto& c : cases)
    for (const std::string& after : {into_sink, into_converter}) {
      SCOPED_TRACE(c.pixel_format + after);
      std::string clip = MakeAv1Clip(c.pixel_format);
      if (clip.empty()) GTEST_SKIP() << "ffmpeg (with libsvtav1) cannot make an AV1 clip";
      Decoded ours = Decode(clip, "decodebin" + after);
      Decoded theirs = Decode(clip, "matroskademux ! av1parse ! av1dec" + after);
      ASSERT_FALSE(ours.stuck);
      EXPECT_EQ(ours.error, "");
      EXPECT_EQ(ours.decoders, std::vector<std::string>{kDav1dDecoderName});
      ASSERT_EQ(ours.pictures.size(), 30u);
      ASSERT_EQ(theirs.pictures.size(), ours.pictures.size()) << theirs.error;
      for (size_t i = 0; i < ours.pictures.size(); ++i) {
        EXPECT_EQ(ours.pictures[i].format, after.empty() ? c.format : "Y444_16LE") << i;
        EXPECT_EQ(ours.pictures[i].time, theirs.pictures[i].time) << i;
        EXPECT_TRUE(ours.pictures[i].pixels == theirs.pictures[i].pixels) << "picture " << i;
      }
    }
}

// The player seeks with the arrow keys: the pictures after a seek between
// key frames are those a whole play shows from there on.
TEST(Dav1dDecoder, AfterASeekGivesThePicturesFromThereOn) {
  std::string clip = MakeAv1Clip("yuv420p");
  if (clip.empty()) GTEST_SKIP() << "ffmpeg (with libsvtav1) cannot make an AV1 clip";
  // as in the player, a converter takes the decoder's own memory
  const std::string decode = "decodebin ! videoconvert ! video/x-raw,format=Y444_16LE";
  Decoded whole = Decode(clip, decode);
  ASSERT_EQ(whole.pictures.size(), 30u) << whole.error;
  // picture 15 of 30, between key frames 8 and 16; the start; within
  // picture 10, which is shown from 0.667 s
  const GstClockTime seeks[] = {GST_SECOND, 0, 700 * GST_MSECOND};
  for (GstClockTime to : seeks) {
    SCOPED_TRACE(to);
    Decoded rest = Decode(clip, decode, to);
    ASSERT_FALSE(rest.stuck);
    EXPECT_EQ(rest.error, "");
    ASSERT_FALSE(rest.pictures.empty());
    size_t first = whole.pictures.size() - rest.pictures.size();
    EXPECT_LE(whole.pictures[first].time, to);
    if (first + 1 < whole.pictures.size()) {
      EXPECT_GT(whole.pictures[first + 1].time, to);
    }
    for (size_t i = 0; i < rest.pictures.size(); ++i) {
      // the first is clipped to where the seek went
      EXPECT_EQ(rest.pictures[i].time, std::max(whole.pictures[first + i].time, to)) << i;
      EXPECT_TRUE(rest.pictures[i].pixels == whole.pictures[first + i].pixels) << "picture " << first + i;
    }
  }
}

// Damaged files end, at their end or with an error, and hurt nothing on
// the way (in the sanitized build, any bad access of the element's ends the
// test).
TEST(Dav1dDecoder, DamagedClipsEndWithoutCrashingOrHanging) {
  constexpr uint64_t kMutants = 40;
  std::string clip = MakeAv1Clip("yuv420p"), donor = MakeAv1Clip("yuv420p10le");
  if (clip.empty() || donor.empty()) GTEST_SKIP() << "ffmpeg (with libsvtav1) cannot make an AV1 clip";
  std::string original = ReadAll(clip), other = ReadAll(donor);
  std::string damaged = TestClips().folder + "/damaged av1.mkv";
  int failed = 0;
  for (uint64_t seed = 1; seed <= kMutants; ++seed) {
    std::string what;
    std::ofstream(damaged, std::ios::binary) << Mutate(original, other, seed, &what);
    // decodebin can lose a demuxer's error while it plugs it in, and wait
    // for good: the decoder is linked here itself; on every other clip a
    // converter reads the pictures in the decoder's own memory
    Decoded decoded = Decode(damaged, std::string("matroskademux ! ") + kDav1dDecoderName +
                                          (seed % 2 ? "" : " ! videoconvert ! video/x-raw,format=Y444_16LE"));
    EXPECT_FALSE(decoded.stuck) << "seed " << seed << ": " << what;
    if (!decoded.error.empty()) ++failed;
  }
  std::cout << kMutants << " damaged clips, " << failed << " ended with an error\n";
}

}  // namespace
