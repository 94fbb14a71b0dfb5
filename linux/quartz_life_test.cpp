// The real graph counts its own references: the pipeline, and the sinks in
// it, live exactly as long as the last interface the program holds.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dshow.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/pipeline_watch.h"

namespace {

// Widens byte by byte, so it holds for ASCII only: the two bytes of a UTF-8 é would become two
// wrong characters.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Each non-null pointer owns one reference. There is no destructor, because the tests call Release
// themselves and check what it returns.
struct Graph {
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* event = nullptr;
};

// When creation fails all three stay null, so a test that finds event set knows the graph was made
// too.
Graph Make() {
  Graph g;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                   reinterpret_cast<void**>(&g.graph));
  if (!g.graph) return g;
  g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&g.control));
  g.graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&g.event));
  return g;
}

// Cleared by GLib when the object is finalized.
void Watch(GObject* object, gpointer* where) {
  *where = object;
  // A weak pointer adds no reference, so watching an object does not keep it alive.
  g_object_add_weak_pointer(object, where);
}

class GraphLife : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("ALSA_CONFIG_PATH", NoSoundConfig().c_str(), 1);
    CoInitialize(nullptr);
    WatchNewPipelines();
  }
  void TearDown() override {
    CoUninitialize();
    unsetenv("LC_ALL");
    unsetenv("ALSA_CONFIG_PATH");
  }
};

TEST_F(GraphLife, TheLastReleaseFreesThePipelineAndItsSinks) {
  Graph g = Make();
  ASSERT_NE(g.event, nullptr);
  ASSERT_TRUE(SUCCEEDED(g.graph->RenderFile(Wide(TestClips().movie).c_str(), nullptr)));
  GstElement* pipeline = LastNewPipeline();
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(g.control->Run(), S_OK);
  LONG code = 0;
  // The result is ignored: this only gives the pipeline up to 300 ms of running, so that the
  // releases below meet one that has been started.
  g.event->WaitForCompletion(300, &code);

  gpointer alive = nullptr, video = nullptr, audio = nullptr;
  Watch(G_OBJECT(pipeline), &alive);
  for (auto [name, where] : {std::pair{"video-sink", &video}, std::pair{"audio-sink", &audio}}) {
    GstElement* sink = nullptr;
    g_object_get(pipeline, name, &sink, nullptr);
    ASSERT_NE(sink, nullptr) << name;
    Watch(G_OBJECT(sink), where);
    // g_object_get handed over a reference of its own; kept, it would hold the sink alive past the
    // graph and fail the last checks.
    gst_object_unref(sink);
  }
  // The three interfaces share one count, which starts here at 3, so the releases return 2, 1 and
  // 0 and only the last may free the pipeline.
  EXPECT_EQ(g.control->Release(), 2u);
  EXPECT_EQ(g.event->Release(), 1u);
  EXPECT_NE(alive, nullptr) << "freed before the last Release";
  EXPECT_EQ(g.graph->Release(), 0u);
  EXPECT_EQ(alive, nullptr) << "the pipeline outlives its graph";
  EXPECT_EQ(video, nullptr) << "the video sink outlives its graph";
  EXPECT_EQ(audio, nullptr) << "the sound sink outlives its graph";
}

// A movie GStreamer cannot play makes a pipeline, freed as the render fails;
// a file that is not there is told before any pipeline is made.
TEST_F(GraphLife, AFailedRenderFreesThePipelineAtOnce) {
  std::string text_file = TestClips().folder + "/life-text.ogg";
  if (FILE* file = fopen(text_file.c_str(), "w")) {
    fputs("this is not a movie\n", file);
    fclose(file);
  }
  const struct {
    std::string path;
    bool pipeline_made;
  } cases[] = {
      {text_file, true},
      {TestClips().folder + "/missing.ogg", false},
      {TestClips().folder + "/no folder/missing.ogg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Graph g = Make();
    ASSERT_NE(g.event, nullptr);
    int made = 0;
    gpointer alive = nullptr;
    OnNewElements([&](GstElement* element) {
      // Counts every pipeline but watches the first alone, since a second Watch would overwrite
      // alive.
      if (GST_IS_PIPELINE(element) && made++ == 0) Watch(G_OBJECT(element), &alive);
    });
    EXPECT_TRUE(FAILED(g.graph->RenderFile(Wide(c.path).c_str(), nullptr)));
    // The callback refers to made and alive, which end with this pass of the loop, so it has to be
    // taken out first.
    OnNewElements({});
    EXPECT_EQ(made > 0, c.pipeline_made);
    // Checked while all three interfaces are still held, so the render itself must have freed it.
    // With no pipeline made alive was never set, which is why made is checked as well.
    EXPECT_EQ(alive, nullptr) << "the pipeline outlives the failed render";
    g.control->Release();
    g.event->Release();
    EXPECT_EQ(g.graph->Release(), 0u);
  }
}

}  // namespace
