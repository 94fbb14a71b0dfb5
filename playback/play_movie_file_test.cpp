#include "playback/play_movie_file.h"

#include <string>
#include <vector>

#include <dshow.h>
#include <gtest/gtest.h>

#include "tests/recording_graph.h"

namespace {

using Calls = std::vector<std::string>;

// What CoCreateInstance says for a class nobody registered: whether COM is
// started on this thread.
HRESULT ComState() {
  const CLSID nobody = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  void* object = nullptr;
  return CoCreateInstance(nobody, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
}

// Plays `path` through a recording graph; returns what reached stderr.
std::string Play(GraphRecord& record, const std::u16string& path = u"movie.mp4") {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  std::string errors;
  {
    RecordingGraphClass graph_class(&record);
    WidePath wide = {};
    path.copy(wide, kWidePathUnits - 1);
    testing::internal::CaptureStderr();
    PlayMovieFile(wide);
    errors = testing::internal::GetCapturedStderr();
  }
  // COM was shut down as often as it was started: once more by this test
  EXPECT_EQ(ComState(), REGDB_E_CLASSNOTREG);
  CoUninitialize();
  EXPECT_EQ(ComState(), CO_E_NOTINITIALIZED);
  EXPECT_EQ(record.references, 0) << "a reference was not given back";
  EXPECT_EQ(record.bad_releases, 0) << "a reference was given back twice";
  return errors;
}

const Calls kOpen = {"CreateInstance IGraphBuilder", "IGraphBuilder::QueryInterface IMediaControl",
                     "IGraphBuilder::QueryInterface IMediaEvent"};
const Calls kTeardown = {"Release IMediaControl", "Release IMediaEvent", "Release IGraphBuilder"};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(PlayMovieFile, RendersRunsWaitsWithoutLimitThenReleasesInOrder) {
  GraphRecord record;
  EXPECT_EQ(Play(record, u"dir/\u52d5\u753b \U0001F600.mp4"), "");
  EXPECT_EQ(record.calls, Join({kOpen, {"RenderFile", "Run", "WaitForCompletion -1"}, kTeardown}));
  EXPECT_EQ(record.rendered_path, u"dir/\u52d5\u753b \U0001F600.mp4");
}

TEST(PlayMovieFile, PartialRenderIsNotShown) {
  for (HRESULT partial : {VFW_S_PARTIAL_RENDER, VFW_S_AUDIO_NOT_RENDERED, VFW_S_VIDEO_NOT_RENDERED, S_FALSE}) {
    GraphRecord record;
    record.render = partial;
    EXPECT_EQ(Play(record), "");
    EXPECT_EQ(record.calls, Join({kOpen, {"RenderFile", "Run", "WaitForCompletion -1"}, kTeardown}));
  }
}

// A failed render is shown, and the graph still runs and is waited on: with
// no time to wait, since nothing in it would ever end an unbounded wait.
TEST(PlayMovieFile, FailedRenderIsShownThenRunAndWaitedOnWithoutBlocking) {
  GraphRecord record;
  record.render = VFW_E_UNSUPPORTED_STREAM;
  EXPECT_EQ(Play(record), "error message: The file's format is not supported.\n");
  EXPECT_EQ(record.calls, Join({kOpen, {"RenderFile", "Run", "WaitForCompletion 0"}, kTeardown}));
}

TEST(PlayMovieFile, WhatCannotBeObtainedIsNeverCalledAndTheRestIsReleased) {
  const struct {
    HRESULT GraphRecord::*step;
    Calls calls;
  } cases[] = {
      {&GraphRecord::create, {"CreateInstance IGraphBuilder"}},
      {&GraphRecord::query_control,
       {"CreateInstance IGraphBuilder", "IGraphBuilder::QueryInterface IMediaControl", "Release IGraphBuilder"}},
      {&GraphRecord::query_event,
       {"CreateInstance IGraphBuilder", "IGraphBuilder::QueryInterface IMediaControl",
        "IGraphBuilder::QueryInterface IMediaEvent", "Release IMediaControl", "Release IGraphBuilder"}},
  };
  for (const auto& c : cases) {
    GraphRecord record;
    record.*c.step = E_NOINTERFACE;
    EXPECT_EQ(Play(record), "error message: The object does not have the interface asked for.\n");
    EXPECT_EQ(record.calls, c.calls);
  }
}

TEST(PlayMovieFile, ComThatCannotStartIsShownAndNotShutDown) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  WidePath path = {u'x'};
  testing::internal::CaptureStderr();
  PlayMovieFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error message: COM was started on this thread in another mode.\n");
  // still started by this test alone
  EXPECT_EQ(ComState(), REGDB_E_CLASSNOTREG);
  CoUninitialize();
  EXPECT_EQ(ComState(), CO_E_NOTINITIALIZED);
}

}  // namespace
