#include "linux/vfwmsgs.h"

#include <cstring>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"

namespace {

TEST(GstErrorsAsHresults, EachFailureHasItsCode) {
  const struct {
    GQuark domain;
    int code;
    HRESULT hr;
  } cases[] = {
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, E_FAIL},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, E_FAIL},
      {GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, E_FAIL},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(HresultFromGstError(error), c.hr) << g_quark_to_string(c.domain) << " " << c.code;
    // only the video sink's own "not found" is the window closed
    LONG closed = c.domain == GST_RESOURCE_ERROR && c.code == GST_RESOURCE_ERROR_NOT_FOUND ? EC_USERABORT
                                                                                           : EC_ERRORABORT;
    EXPECT_EQ(EventCodeForError(error, true), closed) << g_quark_to_string(c.domain) << " " << c.code;
    EXPECT_EQ(EventCodeForError(error, false), EC_ERRORABORT) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

TEST(GstErrorsAsHresults, WhatWillNotPlayIsSaid) {
  const struct {
    RenderedStreams streams;
    HRESULT hr;
  } cases[] = {
      {{1, 1, true, true, false}, S_OK},
      {{1, 0, true, false, false}, S_OK},  // no sound to hear
      {{0, 1, false, true, false}, S_OK},  // no picture to show
      {{1, 1, false, true, false}, VFW_S_VIDEO_NOT_RENDERED},
      {{1, 1, true, false, false}, VFW_S_AUDIO_NOT_RENDERED},
      {{0, 1, false, false, false}, VFW_S_AUDIO_NOT_RENDERED},
      {{1, 1, false, false, false}, VFW_S_PARTIAL_RENDER},
      {{1, 1, true, true, true}, VFW_S_PARTIAL_RENDER},
  };
  for (const auto& c : cases) {
    const RenderedStreams& s = c.streams;
    EXPECT_EQ(RenderResult(s), c.hr) << s.videos << s.audios << s.video_shown << s.audio_heard << s.decoders_missing;
  }
}

TEST(GstErrorsAsHresults, FailuresKeepTheirWordsAndAMissingFolderIsSaid) {
  const std::string folder = TestClips().folder;
  const struct {
    HRESULT hr;
    std::string path;
    HRESULT refined;
  } cases[] = {
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), folder + "/missing.ogg", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), folder + "/no/missing.ogg", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {E_ACCESSDENIED, TestClips().movie + "/inside", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {E_ACCESSDENIED, folder + "/secret.ogg", E_ACCESSDENIED},
      {VFW_E_UNSUPPORTED_STREAM, folder + "/no/text.mp4", VFW_E_UNSUPPORTED_STREAM},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "missing.ogg", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    RecordFailure(c.hr, "GStreamer's words.");
    EXPECT_EQ(RefineFailureByFolder(c.path), c.refined) << c.path;
    char text[MAX_ERROR_TEXT_LEN];
    AMGetErrorTextA(c.refined, text, sizeof text);
    EXPECT_STREQ(text, "GStreamer's words.") << c.path;
  }
  const struct {
    SourceKind kind;
    HRESULT hr;
    const char* text;
  } sources[] = {
      {SourceKind::kFile, S_OK, ""},
      {SourceKind::kNoPath, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The path cannot be found."},
      {SourceKind::kSilent, VFW_E_UNSUPPORTED_STREAM, "Stream contains no data."},
      {SourceKind::kUnreadable, E_ACCESSDENIED, "Could not open file \"/run/a socket\" for reading."},
  };
  for (const auto& c : sources) {
    RecordFailure(S_OK);
    EXPECT_EQ(RecordSourceFailure(c.kind, "/run/a socket"), c.hr) << c.text;
    char text[MAX_ERROR_TEXT_LEN] = "";
    if (FAILED(c.hr)) AMGetErrorTextA(c.hr, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(GstErrorsAsHresults, EveryCodeTheGraphGivesHasATextThatFits) {
  for (HRESULT hr : {E_FAIL, E_ACCESSDENIED, E_INVALIDARG, E_POINTER, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                     HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), REGDB_E_CLASSNOTREG, VFW_E_CANNOT_RENDER,
                     VFW_E_UNSUPPORTED_STREAM, VFW_E_WRONG_STATE, VFW_S_PARTIAL_RENDER, VFW_S_VIDEO_NOT_RENDERED,
                     VFW_S_AUDIO_NOT_RENDERED}) {
    const char* text = MediaErrorText(hr);
    ASSERT_NE(text, nullptr) << std::hex << hr;
    EXPECT_LT(strlen(text), static_cast<size_t>(MAX_ERROR_TEXT_LEN));
  }
  EXPECT_EQ(MediaErrorText(0x12345678), nullptr);
}

}  // namespace
