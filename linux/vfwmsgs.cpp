#include "linux/vfwmsgs.h"

#include <cstring>
#include <vector>

#include <gst/gst.h>

#include "linux/common/codepage.h"
#include "linux/graph/source.h"

namespace {

constexpr int kAnyCode = -1;

// First match wins.
const struct {
  GQuark (*domain)();
  int code;
  Fault fault;
} kGstFaults[] = {
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_FOUND, Fault::kNotFound},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ, Fault::kNoAccess},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ_WRITE, Fault::kNoAccess},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_AUTHORIZED, Fault::kNoAccess},
    {gst_resource_error_quark, kAnyCode, Fault::kOtherResource},
    {gst_core_error_quark, GST_CORE_ERROR_MISSING_PLUGIN, Fault::kMissingPlugin},
    {gst_stream_error_quark, GST_STREAM_ERROR_CODEC_NOT_FOUND, Fault::kCodecNotFound},
    {gst_stream_error_quark, GST_STREAM_ERROR_TYPE_NOT_FOUND, Fault::kTypeNotFound},
    {gst_stream_error_quark, GST_STREAM_ERROR_FAILED, Fault::kStreamFailed},
    {gst_stream_error_quark, kAnyCode, Fault::kOtherStream},
};

HRESULT FaultCode(Fault fault) {
  switch (fault) {
    case Fault::kNotFound:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case Fault::kNoAccess:
      return E_ACCESSDENIED;
    case Fault::kMissingPlugin:
    case Fault::kCodecNotFound:
      return VFW_E_CANNOT_RENDER;
    case Fault::kTypeNotFound:
    case Fault::kStreamFailed:
    case Fault::kOtherStream:
      return VFW_E_UNSUPPORTED_STREAM;
    default:
      return E_FAIL;
  }
}

// The code of a row that takes its code from the fault.
constexpr HRESULT kFaultsCode = S_OK;

// Which name a failure's words are about.
enum class Named { kText, kServer };

// What ends a failure's words, from its facts, after both the named and the
// unnamed text.
enum class Ending {
  kNone,
  kSystemReason,  // ": permission denied.", or "." when the system gave none
  kSaid,          // ": " and GStreamer's or the server's words, as a sentence
  kNeeded,        // " Needed: " and the decoders lacked, when they are known
  kTextFile,      // ": " and GStreamer's own words for a text file, as it says them of plain text
};

// Words in UTF-8 around the name, which stays in the locale's charset as
// the user typed it; `unnamed` says the same when the name does not fit.
const struct {
  FailureReason reason;
  HRESULT hr;
  Named named;
  const char* before;
  const char* after;
  const char* unnamed;
  Ending ending;
} kReasons[] = {
    // clang-format off
    {FailureReason::kEmptyPath, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), Named::kText,
     "", "", "The path is empty.", Ending::kNone},
    {FailureReason::kPathNotFound, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), Named::kText,
     "The path \"", "\" cannot be found.", "The path cannot be found.", Ending::kNone},
    {FailureReason::kNoData, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "\"", "\" holds no data.", "The file holds no data.", Ending::kNone},
    {FailureReason::kCannotOpen, E_ACCESSDENIED, Named::kText,
     "The file \"", "\" cannot be opened for reading.", "The file cannot be opened for reading.", Ending::kNone},
    {FailureReason::kFrameworkStopped, E_FAIL, Named::kText,
     "The media framework stopped while opening \"", "\".", "The media framework failed.", Ending::kNone},
    // the same fault whichever bound ends it: the HTTP source's, or the
    // preroll's when the server trickles too little to time out
    {FailureReason::kServerStoppedSending, E_FAIL, Named::kServer,
     "The server at ", " stopped sending.", "The server stopped sending.", Ending::kNone},
    {FailureReason::kServerRefuses, kFaultsCode, Named::kServer,
     "The server at ", " refused the connection.", "The server refused the connection.", Ending::kNone},
    {FailureReason::kServerUnknown, kFaultsCode, Named::kServer,
     "The server \"", "\" cannot be found.", "The server cannot be found.", Ending::kNone},
    {FailureReason::kServerUnreachable, kFaultsCode, Named::kServer,
     "The server at ", " cannot be reached.", "The server cannot be reached.", Ending::kNone},
    {FailureReason::kServerSilent, kFaultsCode, Named::kServer,
     "The server at ", " does not answer.", "The server does not answer.", Ending::kNone},
    {FailureReason::kNotOnServer, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Named::kText,
     "The file \"", "\" cannot be found on its server.", "The file cannot be found on its server.", Ending::kNone},
    {FailureReason::kServerCannotSend, kFaultsCode, Named::kText,
     "The server cannot send \"", "\"", "The server cannot send the file", Ending::kSaid},
    {FailureReason::kFolderMissing, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), Named::kText,
     "The folder of \"", "\" cannot be found.", "The folder of the file cannot be found.", Ending::kNone},
    {FailureReason::kFileMissing, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Named::kText,
     "The file \"", "\" cannot be found.", "The file cannot be found.", Ending::kNone},
    {FailureReason::kIsFolder, E_ACCESSDENIED, Named::kText,
     "\"", "\" is a folder, not a movie.", "The path names a folder, not a movie.", Ending::kNone},
    {FailureReason::kUnreadable, E_ACCESSDENIED, Named::kText,
     "The file \"", "\" cannot be read", "The file cannot be read", Ending::kSystemReason},
    {FailureReason::kNoDecoder, VFW_E_CANNOT_RENDER, Named::kText,
     "No decoder is installed for \"", "\".", "No decoder is installed for this movie.", Ending::kNeeded},
    {FailureReason::kTooLittleData, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "\"", "\" holds too little data to be a movie.", "The file holds too little data to be a movie.", Ending::kNone},
    {FailureReason::kUnknownFormat, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "The format of \"", "\" is not one that can be played.", "The file's format is not one that can be played.",
     Ending::kNone},
    {FailureReason::kBadData, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "The data in \"", "\" cannot be played.", "The data in the file cannot be played.", Ending::kNone},
    {FailureReason::kCannotPlay, kFaultsCode, Named::kText,
     "\"", "\" cannot be played", "The file cannot be played", Ending::kSaid},
    {FailureReason::kOutOfMemory, E_OUTOFMEMORY, Named::kText,
     "There is not enough memory to play \"", "\".", "There is not enough memory to play this movie.", Ending::kNone},
    {FailureReason::kTooManyOpenFiles, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), Named::kText,
     "Too many files are open to play \"", "\": the limit on open files is too low.",
     "Too many files are open to play this movie: the limit on open files is too low.", Ending::kNone},
    {FailureReason::kNoSound, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "\"", "\" holds no sound.", "The file holds no sound.", Ending::kNone},
    {FailureReason::kTextFile, VFW_E_UNSUPPORTED_STREAM, Named::kText,
     "\"", "\" cannot be played", "The file cannot be played", Ending::kTextFile},
    // clang-format on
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
    {E_OUTOFMEMORY, "There is not enough memory."},
    {HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "Too many files are open."},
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

// The last failure on this thread, for AMGetErrorTextA.
//
// The graph records a failure as RenderFile returns its code, and
// AMGetErrorTextA, in another file and called by the program afterwards with
// only the code, gives its words: so they are kept per thread, as Windows
// keeps GetLastError, and a text is given only for the code last recorded
// on the caller's thread. Any other code gets its fixed text.
struct MediaFailure {
  HRESULT hr = S_OK;
  std::vector<std::string> texts;  // in the locale's charset, the fullest first
};
thread_local MediaFailure last_failure;

// Words of GStreamer's or a server's, ended as a sentence.
std::string Sentence(std::string words) {
  if (words.empty() || !strchr(".!?", words.back())) words += '.';
  return words;
}

// The system's reason as the end of a sentence: ": permission denied.";
// "." when it gave none.
std::string SystemReasonEnd(const GstDetail& detail) {
  if (detail.kind != GstDetail::kSystem || detail.system.empty()) return ".";
  std::string reason = detail.system;
  if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return ": " + reason + ".";
}

std::string EndingOf(Ending ending, const FailureFacts& facts) {
  switch (ending) {
    case Ending::kSystemReason:
      return SystemReasonEnd(facts.detail);
    case Ending::kSaid:
      return ": " + Sentence(facts.message);
    case Ending::kNeeded:
      return facts.missing.empty() ? "" : " Needed: " + facts.missing + ".";
    case Ending::kTextFile:
      return ": " + Sentence(g_dgettext("gst-plugins-base-1.0", "This appears to be a text file"));
    case Ending::kNone:
      break;
  }
  return "";
}

// The one place a name enters a failure's words: `shown` is the name as it
// is to be shown, in the locale's charset.
HRESULT Record(HRESULT hr, const std::string& before, const std::string& after, const std::string& unnamed,
               const std::string& shown) {
  std::string charset = AnsiCharset();
  std::vector<std::string> texts;
  std::string local_before, local_after, local_unnamed;
  if (!shown.empty() && ConvertText("UTF-8", charset.c_str(), before, local_before) &&
      ConvertText("UTF-8", charset.c_str(), after, local_after))
    texts.push_back(local_before + shown + local_after);
  if (ConvertText("UTF-8", charset.c_str(), unnamed, local_unnamed)) texts.push_back(local_unnamed);
  last_failure = {hr, std::move(texts)};
  return hr;
}

}  // namespace

Fault ReadFault(const GError* error) {
  if (!error) return Fault::kNone;
  for (const auto& row : kGstFaults)
    if (error->domain == row.domain() && (row.code == kAnyCode || error->code == row.code)) return row.fault;
  return Fault::kOther;
}

GstDetail ReadGstDetail(const std::string& debug) {
  const std::string kSystem = "system error: ";
  std::string last = debug.substr(debug.find_last_of('\n') + 1);
  GstDetail detail;
  if (last.compare(0, kSystem.size(), kSystem) == 0 && last.size() > kSystem.size())
    detail = {GstDetail::kSystem, last.substr(kSystem.size())};
  else if (last == "Can't typefind empty stream")
    detail.kind = GstDetail::kEmptyStream;
  else if (last == "Can't typefind stream" || last == "No valid input found before end of stream")
    detail.kind = GstDetail::kShortStream;
  else if (last == kNoSoundDetail)
    detail.kind = GstDetail::kNoSound;
  return detail;
}

bool AsksDecoderForText(GstMessage* message) {
  const GstStructure* asked = gst_message_get_structure(message);
  GstCaps* caps = nullptr;
  if (!asked || g_strcmp0(gst_structure_get_string(asked, "type"), "decoder") != 0 ||
      !gst_structure_get(asked, "detail", GST_TYPE_CAPS, &caps, nullptr))
    return false;
  const GstStructure* type = gst_caps_is_empty(caps) ? nullptr : gst_caps_get_structure(caps, 0);
  const char* name = type ? gst_structure_get_name(type) : "";
  bool text = g_str_has_prefix(name, "text/") || g_str_has_suffix(name, "/xml") || g_str_has_suffix(name, "+xml");
  gst_caps_unref(caps);
  return text;
}

HRESULT FailureCode(FailureReason reason, Fault fault) {
  for (const auto& row : kReasons)
    if (row.reason == reason) return row.hr == kFaultsCode ? FaultCode(fault) : row.hr;
  return E_FAIL;
}

HRESULT RecordFailureFacts(const FailureFacts& facts) {
  FailureReason reason = ReasonFor(facts);
  for (const auto& row : kReasons) {
    if (row.reason != reason) continue;
    std::string ending = EndingOf(row.ending, facts);
    return Record(FailureCode(reason, facts.fault), row.before, row.after + ending, row.unnamed + ending,
                  row.named == Named::kServer ? facts.server : facts.text);
  }
  return RecordFailure(E_FAIL);
}

HRESULT RecordSourceFailure(const Source& source) {
  SourceKind kind = source.kind();
  if (kind != SourceKind::kNoPath && kind != SourceKind::kSilent && kind != SourceKind::kUnreadable) return S_OK;
  FailureFacts facts;
  facts.kind = kind;
  facts.text = source.shown();
  return RecordFailureFacts(facts);
}

HRESULT RecordDescriptorShortage(const Source& source) {
  FailureFacts facts;
  facts.kind = source.kind();
  facts.text = source.text();
  facts.descriptors_short = true;
  return RecordFailureFacts(facts);
}

HRESULT RecordMemoryShortage(const Source& source) {
  FailureFacts facts;
  facts.kind = source.kind();
  facts.text = source.text();
  facts.memory_short = true;
  return RecordFailureFacts(facts);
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
  return from_video_sink && ReadFault(error) == Fault::kNotFound ? EC_USERABORT : EC_ERRORABORT;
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
