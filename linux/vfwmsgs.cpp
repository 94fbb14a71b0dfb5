#include "linux/vfwmsgs.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include <gst/gst.h>

#include "linux/common/codepage.h"

namespace {

constexpr int kAnyCode = -1;

// First match wins.
const struct {
  GQuark (*domain)();
  int code;
  HRESULT hr;
} kGstErrors[] = {
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_FOUND, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ, E_ACCESSDENIED},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ_WRITE, E_ACCESSDENIED},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_AUTHORIZED, E_ACCESSDENIED},
    {gst_core_error_quark, GST_CORE_ERROR_MISSING_PLUGIN, VFW_E_CANNOT_RENDER},
    {gst_stream_error_quark, GST_STREAM_ERROR_CODEC_NOT_FOUND, VFW_E_CANNOT_RENDER},
    {gst_stream_error_quark, kAnyCode, VFW_E_UNSUPPORTED_STREAM},
};

// Texts for every code the layer returns, for when a failure has no words
// of its own that fit.
const struct {
  HRESULT hr;
  const char* text;
} kMediaTexts[] = {
    {E_FAIL, "The media framework failed."},
    {E_POINTER, "A required pointer is null."},
    {E_INVALIDARG, "An argument is not valid."},
    {E_NOINTERFACE, "The object does not have the interface asked for."},
    {E_ACCESSDENIED, "Access is denied."},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be found."},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The path cannot be found."},
    {REGDB_E_CLASSNOTREG, "The media framework or its player is not installed."},
    {CO_E_NOTINITIALIZED, "COM has not been started on this thread."},
    {RPC_E_CHANGED_MODE, "COM was started on this thread in another mode."},
    {VFW_E_CANNOT_RENDER, "No decoder for the streams in this file is installed."},
    {VFW_E_UNSUPPORTED_STREAM, "The file's format is not supported."},
    {VFW_E_WRONG_STATE, "The graph is not in a state for this call."},
    {VFW_S_PARTIAL_RENDER, "Some of the streams in this file cannot be played."},
    {VFW_S_VIDEO_NOT_RENDERED, "The video cannot be shown."},
    {VFW_S_AUDIO_NOT_RENDERED, "The sound cannot be played."},
};

// A failure's words for the user, in UTF-8, around a name (a path, a URL
// or a server) that stays in the locale's charset as the user typed it.
struct Words {
  std::string before, after;
  std::string unnamed;  // the same reason, for when the name does not fit
};

struct Failure {
  HRESULT hr;
  Words words;
  std::string name;
};

// The last failure on this thread, for AMGetErrorTextA.
struct MediaFailure {
  HRESULT hr = S_OK;
  std::vector<std::string> texts;  // in the locale's charset, the fullest first
};
thread_local MediaFailure last_failure;

HRESULT Record(const Failure& failure) {
  std::string charset = AnsiCharset();
  std::vector<std::string> texts;
  std::string before, after, unnamed;
  if (!failure.name.empty() && ConvertText("UTF-8", charset.c_str(), failure.words.before, before) &&
      ConvertText("UTF-8", charset.c_str(), failure.words.after, after))
    texts.push_back(before + failure.name + after);
  if (ConvertText("UTF-8", charset.c_str(), failure.words.unnamed, unnamed)) texts.push_back(unnamed);
  last_failure = {failure.hr, std::move(texts)};
  return failure.hr;
}

// GStreamer puts where an error was raised before its details, on a line of
// its own.
std::string Detail(const std::string& debug) { return debug.substr(debug.find_last_of('\n') + 1); }

// The reason the system gave, as the end of a sentence: ": permission
// denied."; "." when it gave none.
std::string ReasonEnd(const std::string& debug) {
  const std::string kSystem = "system error: ";
  std::string reason = Detail(debug);
  if (reason.compare(0, kSystem.size(), kSystem) != 0 || reason.size() == kSystem.size()) return ".";
  reason.erase(0, kSystem.size());
  if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return ": " + reason + ".";
}

// Words of GStreamer's or a server's, ended as a sentence.
std::string Sentence(std::string words) {
  if (words.empty() || !strchr(".!?", words.back())) words += '.';
  return words;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the folder that `path` names its file in is missing; a path
// without one names a file in the current folder, which is there.
bool FolderMissing(const std::string& path) {
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  return !folder.empty() && !IsFolder(folder);
}

// A preroll that a server ended, before or after it answered.
Failure ServerFailure(const Source& source, const PrerollFailure& failure, HRESULT hr) {
  const std::string& server = source.server();
  // the same fault whichever bound ends it: the HTTP source's, or the
  // preroll's when the server trickles too little to time out
  if (failure.server_answered)
    return {E_FAIL, {"The server at ", " stopped sending.", "The server stopped sending."}, server};
  switch (ReachServer(source.uri())) {
    case ServerReach::kRefuses:
      return {hr, {"The server at ", " refused the connection.", "The server refused the connection."}, server};
    case ServerReach::kUnknown:
      return {hr, {"The server \"", "\" cannot be found.", "The server cannot be found."}, server};
    case ServerReach::kUnreachable:
      return {hr, {"The server at ", " cannot be reached.", "The server cannot be reached."}, server};
    case ServerReach::kSilent:
    case ServerReach::kAnswers:
      break;
  }
  return {hr, {"The server at ", " does not answer.", "The server does not answer."}, server};
}

Failure Compose(const Source& source, const PrerollFailure& failure) {
  const std::string& name = source.text();
  const GError* error = failure.error;
  bool server = source.kind() == SourceKind::kServer;
  if (!error) {
    if (server) return ServerFailure(source, failure, E_FAIL);
    return {E_FAIL, {"The media framework stopped while opening \"", "\".", "The media framework failed."}, name};
  }
  HRESULT hr = HresultFromGstError(error);
  if (server && failure.from_source) {
    // an HTTP status, worded by the server; any other failure of the
    // source's is one of the connection
    if (error->domain != GST_RESOURCE_ERROR) return ServerFailure(source, failure, hr);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      return {
          hr, {"The file \"", "\" cannot be found on its server.", "The file cannot be found on its server."}, name};
    std::string status = Sentence(error->message);
    return {hr, {"The server cannot send \"", "\": " + status, "The server cannot send the file: " + status}, name};
  }
  bool file = source.kind() == SourceKind::kFile;
  if (file && (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == E_ACCESSDENIED) && FolderMissing(name))
    return {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
            {"The folder of \"", "\" cannot be found.", "The folder of the file cannot be found."},
            name};
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return {hr, {"The file \"", "\" cannot be found.", "The file cannot be found."}, name};
  if (hr == E_ACCESSDENIED) {
    if (file && IsFolder(name))
      return {hr, {"\"", "\" is a folder, not a movie.", "The path names a folder, not a movie."}, name};
    std::string end = ReasonEnd(failure.debug);
    return {hr, {"The file \"", "\" cannot be read" + end, "The file cannot be read" + end}, name};
  }
  if (hr == VFW_E_CANNOT_RENDER) {
    std::string needed = failure.missing.empty() ? "" : " Needed: " + failure.missing + ".";
    return {hr,
            {"No decoder is installed for \"", "\"." + needed, "No decoder is installed for this movie." + needed},
            name};
  }
  if (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_TYPE_NOT_FOUND) {
    // typefinding says how much it was given only in its details
    std::string detail = Detail(failure.debug);
    if (detail == "Can't typefind empty stream")
      return {hr, {"\"", "\" holds no data.", "The file holds no data."}, name};
    if (detail == "Can't typefind stream")
      return {
          hr, {"\"", "\" holds too little data to be a movie.", "The file holds too little data to be a movie."}, name};
    return {
        hr,
        {"The format of \"", "\" is not one that can be played.", "The file's format is not one that can be played."},
        name};
  }
  if (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FAILED)
    return {hr, {"The data in \"", "\" cannot be played.", "The data in the file cannot be played."}, name};
  std::string said = Sentence(error->message);
  return {hr, {"\"", "\" cannot be played: " + said, "The file cannot be played: " + said}, name};
}

}  // namespace

HRESULT HresultFromGstError(const GError* error) {
  for (const auto& row : kGstErrors)
    if (error->domain == row.domain() && (row.code == kAnyCode || error->code == row.code)) return row.hr;
  return E_FAIL;
}

HRESULT RecordRenderFailure(const Source& source, const PrerollFailure& failure) {
  return Record(Compose(source, failure));
}

HRESULT RecordSourceFailure(const Source& source) {
  const std::string& name = source.text();
  switch (source.kind()) {
    case SourceKind::kNoPath:
      if (name.empty()) return Record({HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), {"", "", "The path is empty."}, ""});
      return Record({HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                     {"The path \"", "\" cannot be found.", "The path cannot be found."},
                     name});
    case SourceKind::kSilent:
      return Record({VFW_E_UNSUPPORTED_STREAM, {"\"", "\" holds no data.", "The file holds no data."}, name});
    case SourceKind::kUnreadable:
      return Record({E_ACCESSDENIED,
                     {"The file \"", "\" cannot be opened for reading.", "The file cannot be opened for reading."},
                     name});
    default:
      return S_OK;
  }
}

HRESULT RenderResult(const RenderedStreams& streams) {
  bool video_lost = streams.videos > 0 && !streams.video_shown;
  bool audio_lost = streams.audios > 0 && !streams.audio_heard;
  if (streams.decoders_missing || (video_lost && audio_lost)) return VFW_S_PARTIAL_RENDER;
  if (video_lost) return VFW_S_VIDEO_NOT_RENDERED;
  if (audio_lost) return VFW_S_AUDIO_NOT_RENDERED;
  return S_OK;
}

// A sink with a window of its own reports the window closed as a resource
// gone missing.
LONG EventCodeForError(const GError* error, bool from_video_sink) {
  bool closed = from_video_sink && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
  return closed ? EC_USERABORT : EC_ERRORABORT;
}

HRESULT RecordFailure(HRESULT hr) {
  last_failure = {hr, {}};
  return hr;
}

const char* MediaErrorText(HRESULT hr) {
  for (const auto& row : kMediaTexts)
    if (row.hr == hr) return row.text;
  return nullptr;
}

DWORD WINAPI AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD length) {
  if (!buffer || length == 0) return 0;
  // the failure's own words, named when they fit, else the code's
  std::string text;
  if (hr == last_failure.hr) {
    for (const std::string& words : last_failure.texts) {
      if (words.size() < length) {
        text = words;
        break;
      }
    }
  }
  if (text.empty()) {
    const char* fixed = MediaErrorText(hr);
    text = fixed ? fixed : "";
  }
  if (text.empty() || text.size() >= length) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
