#include "linux/vfwmsgs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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
    LONG closed =
        c.domain == GST_RESOURCE_ERROR && c.code == GST_RESOURCE_ERROR_NOT_FOUND ? EC_USERABORT : EC_ERRORABORT;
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

// A port on 127.0.0.1 that refuses connections (bound, then closed), or
// one that takes them into its backlog and never answers.
struct Port {
  explicit Port(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    number = ntohs(address.sin_port);
    if (listening) {
      listen(fd, 4);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) close(fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(number) + "/movie.ogg"; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(number); }
  int fd;
  int number;
};

// A path of `length` bytes to a missing file in `folder`.
std::string MissingOfLength(const std::string& folder, size_t length) {
  return folder + "/" + std::string(length - folder.size() - 1, 'm');
}

// What GStreamer posts, and where: the layer's words for the user come
// from it, from the path and from what the system says about the path.
TEST(GstErrorsAsHresults, EachFailureIsWordedForTheUserAndNamesWhatFits) {
  gst_init(nullptr, nullptr);
  const std::string folder = TestClips().folder;
  const std::string movie = TestClips().movie;
  const Port refused(false), silent(true);
  const std::string kFileSrc =
      "../plugins/elements/gstfilesrc.c(532): gst_file_src_start (): /GstPlayBin:playbin0/"
      "GstURIDecodeBin:uridecodebin0/GstFileSrc:source:\n";
  const std::string kTypeFind =
      "../plugins/elements/gsttypefindelement.c(1012): "
      "gst_type_find_element_chain_do_typefinding (): /GstPlayBin:playbin0:\n";
  // the named text for a missing file is 28 bytes and its path
  const std::string fits = MissingOfLength(folder, MAX_ERROR_TEXT_LEN - 1 - 28);
  const std::string too_long = MissingOfLength(folder, MAX_ERROR_TEXT_LEN - 28);
  const struct {
    std::string path;
    GQuark domain;  // 0: the preroll went silent
    int code;
    std::string message, debug;
    HRESULT hr;
    std::string text;
    bool from_source = false;
    bool answered = false;
    std::string missing = {};
    std::string locale = "C.UTF-8";
  } cases[] = {
      {folder + "/missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.",
       kFileSrc + "No such file \"" + folder + "/missing.ogg\"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "The file \"" + folder + "/missing.ogg\" cannot be found."},
      {"missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"missing.ogg\" cannot be found."},
      {folder + "/no/missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The folder of \"" + folder + "/no/missing.ogg\" cannot be found."},
      {movie + "/inside", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.",
       kFileSrc + "system error: Not a directory", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
       "The folder of \"" + movie + "/inside\" cannot be found."},
      {folder, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "\"" + folder + "\" is a directory.", "",
       E_ACCESSDENIED, "\"" + folder + "\" is a folder, not a movie."},
      {folder + "/secret.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.",
       kFileSrc + "system error: Permission denied", E_ACCESSDENIED,
       "The file \"" + folder + "/secret.ogg\" cannot be read: permission denied."},
      {folder + "/loop", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.", "",
       E_ACCESSDENIED, "The file \"" + folder + "/loop\" cannot be read."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Stream contains no data.",
       kTypeFind + "Can't typefind empty stream", VFW_E_UNSUPPORTED_STREAM, "\"" + movie + "\" holds no data."},
      {"/dev/null", GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Stream doesn't contain enough data.",
       kTypeFind + "Can't typefind stream", VFW_E_UNSUPPORTED_STREAM,
       "\"/dev/null\" holds too little data to be a movie."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Could not determine type of stream.", "",
       VFW_E_UNSUPPORTED_STREAM, "The format of \"" + movie + "\" is not one that can be played."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, "This file contains no playable streams.",
       "no known streams found", VFW_E_UNSUPPORTED_STREAM,
       "\"" + movie + "\" cannot be played: This file contains no playable streams."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
       "streaming stopped, reason not-negotiated (-4)", VFW_E_UNSUPPORTED_STREAM,
       "The data in \"" + movie + "\" cannot be played."},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Your GStreamer installation is missing a plug-in.", "",
       VFW_E_CANNOT_RENDER, "No decoder is installed for \"" + movie + "\". Needed: H.264 (High Profile) decoder.",
       false, false, "H.264 (High Profile) decoder"},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, "No decoder available for type 'video/x-h265'.", "",
       VFW_E_CANNOT_RENDER, "No decoder is installed for \"" + movie + "\"."},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "Could not negotiate format", "", E_FAIL,
       "\"" + movie + "\" cannot be played: Could not negotiate format."},
      {movie, 0, 0, "", "", E_FAIL, "The media framework stopped while opening \"" + movie + "\"."},
      // the path as typed, in the locale's charset, and no longer than fits
      {"\x93\xae\x89\xe6.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"\x93\xae\x89\xe6.ogg\" cannot be found.", false, false, "",
       "ja_JP.SJIS"},
      {fits, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"" + fits + "\" cannot be found."},
      {too_long, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be found."},
      {std::string(150, 'n'), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "", "", VFW_E_CANNOT_RENDER,
       "No decoder is installed for this movie. Needed: Theora decoder.", false, false, "Theora decoder"},
      // a server: its HTTP status, or why it did not give one
      {refused.Url(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Not Found",
       "Not Found (404), URL: " + refused.Url() + ", Redirect to: (NULL)", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "The file \"" + refused.Url() + "\" cannot be found on its server.", true, true},
      {refused.Url(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "Forbidden", "", E_ACCESSDENIED,
       "The server cannot send \"" + refused.Url() + "\": Forbidden.", true, true},
      {refused.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
       "streaming stopped, reason error (-5)", VFW_E_UNSUPPORTED_STREAM,
       "The server at " + refused.Server() + " refused the connection.", true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "",
       VFW_E_UNSUPPORTED_STREAM, "The server at " + silent.Server() + " does not answer.", true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "", E_FAIL,
       "The server at " + silent.Server() + " stopped sending.", true, true},
      {silent.Url(), 0, 0, "", "", E_FAIL, "The server at " + silent.Server() + " stopped sending.", false, true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Could not determine type of stream.", "",
       VFW_E_UNSUPPORTED_STREAM, "The format of \"" + silent.Url() + "\" is not one that can be played.", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("LC_ALL", c.locale.c_str(), 1);
    Source source(c.path);
    PrerollFailure failure;
    GError* error = c.domain ? g_error_new_literal(c.domain, c.code, c.message.c_str()) : nullptr;
    failure.error = error;
    failure.debug = c.debug;
    failure.from_source = c.from_source;
    failure.server_answered = c.answered;
    failure.missing = c.missing;
    EXPECT_EQ(RecordRenderFailure(source, failure), c.hr);
    char text[MAX_ERROR_TEXT_LEN];
    AMGetErrorTextA(c.hr, text, sizeof text);
    EXPECT_EQ(text, c.text);
    if (error) g_error_free(error);
  }
  unsetenv("LC_ALL");
}

TEST(GstErrorsAsHresults, WhatGivesPlaybinNothingToReadIsSaid) {
  EXPECT_EQ(RecordSourceFailure(Source(TestClips().movie)), S_OK);
  EXPECT_EQ(RecordSourceFailure(Source("")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  char text[MAX_ERROR_TEXT_LEN];
  AMGetErrorTextA(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), text, sizeof text);
  EXPECT_STREQ(text, "The path is empty.");
  // another code than the last failure's has the code's own text
  AMGetErrorTextA(VFW_E_UNSUPPORTED_STREAM, text, sizeof text);
  EXPECT_STREQ(text, "The file's format is not supported.");
}

TEST(GstErrorsAsHresults, EveryCodeTheGraphGivesHasATextThatFits) {
  for (HRESULT hr :
       {E_FAIL, E_ACCESSDENIED, E_INVALIDARG, E_POINTER, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), REGDB_E_CLASSNOTREG, VFW_E_CANNOT_RENDER, VFW_E_UNSUPPORTED_STREAM,
        VFW_E_WRONG_STATE, VFW_S_PARTIAL_RENDER, VFW_S_VIDEO_NOT_RENDERED, VFW_S_AUDIO_NOT_RENDERED}) {
    const char* text = MediaErrorText(hr);
    ASSERT_NE(text, nullptr) << std::hex << hr;
    EXPECT_LT(strlen(text), static_cast<size_t>(MAX_ERROR_TEXT_LEN));
  }
  EXPECT_EQ(MediaErrorText(0x12345678), nullptr);
}

}  // namespace
