#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <dshow.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/clips.h"
#include "tests/pipeline_watch.h"

namespace {

using std::chrono::milliseconds;

// How long a clip is given to preroll and bring its first pictures to the
// sink; only so that a hang fails.
constexpr milliseconds kPicturesArrive{20000};
// How many pictures are watched: a copy would show in the first.
constexpr int kPicturesWatched = 10;

std::u16string Wide(const std::string& utf8) {
  WCHAR out[1024];
  int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, utf8.c_str(), -1, out, 1024);
  return units ? std::u16string(out, units - 1) : u"?";
}

bool MadeBy(GstElement* element, const char* factory) {
  GstElementFactory* made_by = gst_element_get_factory(element);
  return made_by && strcmp(GST_OBJECT_NAME(made_by), factory) == 0;
}

bool IsVideoDecoder(GstElement* element) {
  GstElementFactory* made_by = gst_element_get_factory(element);
  const char* klass = made_by ? gst_element_factory_get_metadata(made_by, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass && strstr(klass, "Decoder") && strstr(klass, "Video");
}

// The buffers the decoder hands on, and of those that reach the text
// overlay right before the sink, how many were the decoder's own.
struct Buffers {
  std::mutex lock;
  std::set<const GstBuffer*> decoded;
  int arrived = 0;
  int as_decoded = 0;
  int wide = 0;                // of those arriving, pictures wider than high: the clip's stored shape
  GstElement* flip = nullptr;  // a reference
};

GstPadProbeReturn OnDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* buffers = static_cast<Buffers*>(data);
  std::lock_guard<std::mutex> hold(buffers->lock);
  buffers->decoded.insert(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnArrived(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* buffers = static_cast<Buffers*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstStructure* format = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  int width = 0, height = 0;
  if (format) {
    gst_structure_get_int(format, "width", &width);
    gst_structure_get_int(format, "height", &height);
  }
  if (caps) gst_caps_unref(caps);
  std::lock_guard<std::mutex> hold(buffers->lock);
  ++buffers->arrived;
  buffers->wide += width > height ? 1 : 0;
  buffers->as_decoded += buffers->decoded.count(GST_PAD_PROBE_INFO_BUFFER(info)) ? 1 : 0;
  return GST_PAD_PROBE_OK;
}

void Probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, Buffers* buffers) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  ASSERT_NE(pad, nullptr) << pad_name;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, buffers, nullptr);
  gst_object_unref(pad);
}

// The pictures on a private X server (plain X images: no XVideo there), as
// the orientation filter hands them to the sink's part of the graph. An
// upright movie's pictures pass untouched, the decoder's own buffers, and
// the filter holds no pool of pictures; a sideways one is turned, every
// picture of it, by a filter with a pool.
TEST(PicturePath, OnlyAPictureToTurnIsCopiedByTheOrientationFilter) {
  const std::string display = TestDisplay();
  if (display.empty()) GTEST_SKIP() << "Xvfb does not start here";
  const std::string folder = TestFolder() + "/orientation";
  mkdir(folder.c_str(), 0700);
  const std::string turned = MakeSidewaysClip(folder);
  ASSERT_FALSE(turned.empty());
  const struct {
    std::string path;
    bool turns;
  } cases[] = {
      {.path = folder + "/stored.mp4", .turns = false},  // the same pictures, without the display matrix
      {.path = turned, .turns = true},
  };
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("PULSE_SERVER");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("ALSA_CONFIG_PATH", NoSoundConfig().c_str(), 1);
  CoInitialize(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Buffers buffers;
    OnNewElements([&](GstElement* element) {
      if (IsVideoDecoder(element)) Probe(element, "src", OnDecoded, &buffers);
      if (MadeBy(element, "textoverlay")) Probe(element, "video_sink", OnArrived, &buffers);
      if (MadeBy(element, "videoflip")) buffers.flip = GST_ELEMENT(gst_object_ref(element));
    });
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    EXPECT_EQ(graph->RenderFile(Wide(c.path).c_str(), nullptr), S_OK);
    OnNewElements({});
    EXPECT_EQ(control->Run(), S_OK);
    auto deadline = std::chrono::steady_clock::now() + Bound(kPicturesArrive);
    int arrived = 0, as_decoded = 0, wide = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(buffers.lock);
        arrived = buffers.arrived;
        as_decoded = buffers.as_decoded;
        wide = buffers.wide;
      }
      if (arrived >= kPicturesWatched) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_NE(buffers.flip, nullptr) << "no orientation filter";
    GstBufferPool* own = gst_base_transform_get_buffer_pool(GST_BASE_TRANSFORM(buffers.flip));
    EXPECT_EQ(own != nullptr, c.turns) << "a pool of pictures of the orientation filter's own";
    if (own) gst_object_unref(own);
    EXPECT_GE(arrived, kPicturesWatched);
    EXPECT_EQ(wide, c.turns ? 0 : arrived) << "of " << arrived << " pictures, as the file stores them";
    // a turned picture may be written into a buffer the decoder's pictures
    // also come from, both asked of the sink's pool: its shape tells it
    if (!c.turns) {
      EXPECT_EQ(as_decoded, arrived) << "of " << arrived << " pictures, the decoder's own";
    }
    control->Release();
    EXPECT_EQ(graph->Release(), 0u);
    gst_object_unref(buffers.flip);
  }
  CoUninitialize();
  unsetenv("DISPLAY");
  unsetenv("ALSA_CONFIG_PATH");
}

}  // namespace
