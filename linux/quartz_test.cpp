/*
 * Drives the filter graph through its COM interfaces with real GStreamer behind it, and checks
 * result codes, error texts and playing time. The fixture clears the display and sound settings
 * before it makes a graph, so that what gets rendered does not depend on the machine. Playback
 * tests use that graph in the order render, run, wait for completion; tests with a table of paths
 * make a fresh graph for each row, so no row depends on an earlier render. The last test needs no
 * graph and checks the error text function's buffer handling.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dshow.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/pipeline_watch.h"

namespace {

// The length -1 makes the call convert and count the terminator as well, so "abc" gives 4 units
// and a string of 3. A failed conversion, such as a path that does not fit in 1024 units, gives
// "?".
std::u16string Wide(const std::string& utf8) {
  WCHAR out[1024];
  int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, utf8.c_str(), -1, out, 1024);
  return units ? std::u16string(out, units - 1) : u"?";
}

// A real graph, with no display and, unless told, no sound device.
class Graph : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // OpenAudioSink looks for a sound server through these two variables. Without them only ALSA
    // is left, and its configuration is replaced below.
    unsetenv("PULSE_SERVER");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("ALSA_CONFIG_PATH", NoSoundConfig().c_str(), 1);
    CoInitialize(nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&event));
  }
  void TearDown() override {
    control->Release();
    event->Release();
    // Zero is expected because control and event have gone first; any other count means that a
    // reference was leaked.
    EXPECT_EQ(graph->Release(), 0u);
    CoUninitialize();
    unsetenv("LC_ALL");
    unsetenv("ALSA_CONFIG_PATH");
  }
  HRESULT Render(const std::string& path) { return graph->RenderFile(Wide(path).c_str(), nullptr); }
  std::string ErrorText(HRESULT hr) {
    char text[MAX_ERROR_TEXT_LEN];
    return AMGetErrorTextA(hr, text, MAX_ERROR_TEXT_LEN) ? text : "";
  }

  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* event = nullptr;
};

TEST_F(Graph, FailuresHaveTheirCodeAndATextThatNamesThePath) {
  const Clips& clips = TestClips();
  std::string text_file = clips.folder + "/text.mp4";
  std::string empty_file = clips.folder + "/empty.mp4";
  if (FILE* file = fopen(text_file.c_str(), "w")) {
    fputs("this is not a movie\n", file);
    fclose(file);
  }
  fclose(fopen(empty_file.c_str(), "w"));
  // The last two rows share one code, so only the text tells an empty file from an unknown format.
  const struct {
    std::string path;
    HRESULT hr;
    std::string text;
  } cases[] = {
      {clips.folder + "/missing.mp4", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "The file \"" + clips.folder + "/missing.mp4\" cannot be found."},
      {clips.folder + "/no folder/missing.mp4", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
       "The folder of \"" + clips.folder + "/no folder/missing.mp4\" cannot be found."},
      {clips.movie + "/inside", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
       "The folder of \"" + clips.movie + "/inside\" cannot be found."},
      {"", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The path is empty."},
      {clips.folder, E_ACCESSDENIED, "\"" + clips.folder + "\" is a folder, not a movie."},
      {empty_file, VFW_E_UNSUPPORTED_STREAM, "\"" + empty_file + "\" holds no data."},
      {text_file, VFW_E_UNSUPPORTED_STREAM, "The format of \"" + text_file + "\" is not one that can be played."},
  };
  for (const auto& c : cases) {
    IGraphBuilder* fresh = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&fresh));
    HRESULT hr = fresh->RenderFile(Wide(c.path).c_str(), nullptr);
    EXPECT_EQ(hr, c.hr) << c.path;
    // Only the code is passed in, yet the text names the path, so it is asked for right after the
    // render it belongs to.
    EXPECT_EQ(ErrorText(hr), c.text) << c.path;
    fresh->Release();
  }
}

TEST_F(Graph, FailedRenderRunsAndEndsAtOnce) {
  ASSERT_TRUE(FAILED(Render(TestClips().folder + "/missing.mp4")));
  EXPECT_EQ(control->Run(), S_OK);
  // Starts at a value other than EC_COMPLETE, so the last check proves that the wait wrote it.
  LONG code = -1;
  EXPECT_EQ(event->WaitForCompletion(static_cast<LONG>(INFINITE), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST_F(Graph, WhatCannotBeShownOrHeardIsAPartialRender) {
  // All three are success codes, so SUCCEEDED could not tell them apart from a full render. A clip
  // with a single stream gets the code for that stream, one with both the general code.
  const struct {
    std::string path;
    HRESULT hr;
  } cases[] = {
      {TestClips().movie, VFW_S_PARTIAL_RENDER},  // neither picture nor sound
      {TestClips().video_only, VFW_S_VIDEO_NOT_RENDERED},
      {TestClips().sound_only, VFW_S_AUDIO_NOT_RENDERED},
  };
  for (const auto& c : cases) {
    IGraphBuilder* fresh = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&fresh));
    EXPECT_EQ(fresh->RenderFile(Wide(c.path).c_str(), nullptr), c.hr) << c.path;
    fresh->Release();
  }
}

TEST_F(Graph, PlaysToTheEndInRealTime) {
  ASSERT_EQ(Render(TestClips().video_only), VFW_S_VIDEO_NOT_RENDERED);
  LONG code = -1;
  EXPECT_EQ(event->WaitForCompletion(0, &code), VFW_E_WRONG_STATE) << "not running yet";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(control->Run(), S_OK);
  // Running out of time leaves the code at 0 and does not stop playback: the next wait still sees
  // the clip end.
  EXPECT_EQ(event->WaitForCompletion(100, &code), E_ABORT);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(event->WaitForCompletion(static_cast<LONG>(INFINITE), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // Only a lower bound, 200 ms under the clip's length, since a busy machine may take longer but
  // must not finish early.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800)) << "a 2 s clip";
}

// GStreamer now and then stalls for good before a file has prerolled, with
// no error and no work; here its file source is held up the first time.
TEST_F(Graph, AFileThatStallsBeforeItHasPrerolledIsTriedOnceMore) {
  int sources = 0;
  OnNewElements([&](GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    // The count goes up for file sources only, as the tests before it return first. The first
    // source makes it 1 and is blocked below; the second makes it 2 and is left alone.
    if (!factory || strcmp(GST_OBJECT_NAME(factory), "filesrc") != 0 || ++sources > 1) return;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    // A blocking probe that returns GST_PAD_PROBE_OK keeps the pad blocked, so nothing flows and
    // no error is posted, just like the stall.
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_ALL_BOTH),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    gst_object_unref(pad);
  });
  HRESULT hr = Render(TestClips().sound_only);
  // The callback counts into a local variable, so it must not outlast this test.
  OnNewElements({});
  EXPECT_EQ(hr, VFW_S_AUDIO_NOT_RENDERED);
  // One source that stalled and one for the second try; a third would mean more than one retry.
  EXPECT_EQ(sources, 2);
  ASSERT_EQ(control->Run(), S_OK);
  LONG code = -1;
  EXPECT_EQ(event->WaitForCompletion(static_cast<LONG>(INFINITE), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST_F(Graph, TakesUrisAndNamesThatOnlyLookLikeThem) {
  // The colon makes the name look like a URI with a scheme, and the percent signs would do harm if
  // it were used as a format string or unescaped like a URI.
  std::string odd = TestClips().folder + "/a:b %s%n.ogg";
  symlink(TestClips().sound_only.c_str(), odd.c_str());
  setenv("ALSA_CONFIG_PATH", "/dev/null", 1);
  for (const std::string& path : {"file://" + TestClips().sound_only, odd}) {
    IGraphBuilder* fresh = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&fresh));
    HRESULT hr = fresh->RenderFile(Wide(path).c_str(), nullptr);
    // Any success code will do, as the point is that the path was opened, not whether sound could
    // be played.
    EXPECT_TRUE(SUCCEEDED(hr)) << path << ": 0x" << std::hex << hr;
    fresh->Release();
  }
}

TEST_F(Graph, RejectsAPlaylist) { EXPECT_EQ(graph->RenderFile(u"x.ogg", u"list"), E_INVALIDARG); }

TEST(AMGetErrorTextA, TerminatesAndGivesNothingThatDoesNotFit) {
  // Filled with x so that the terminator found at the start must come from the call. A text too
  // long for 8 bytes is not cut short: the result is 0 and an empty string.
  char text[8] = "xxxxxxx";
  EXPECT_EQ(AMGetErrorTextA(VFW_E_CANNOT_RENDER, text, sizeof text), 0u);
  EXPECT_EQ(text[0], '\0');
  char big[MAX_ERROR_TEXT_LEN];
  EXPECT_EQ(AMGetErrorTextA(0x12345678, big, sizeof big), 0u);
  // The length returned leaves out the terminator, as strlen does.
  DWORD length = AMGetErrorTextA(VFW_E_UNSUPPORTED_STREAM, big, sizeof big);
  EXPECT_EQ(length, strlen(big));
  EXPECT_GT(length, 0u);
}

}  // namespace
