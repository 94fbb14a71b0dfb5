#include "linux/vfwmsgs.h"

#include <sys/stat.h>

#include <cstring>

#include <gst/gst.h>

#include "linux/codepage.h"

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

// Texts for every code the layer returns.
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

// The last failure on this thread, for AMGetErrorTextA.
struct MediaFailure {
  HRESULT hr = S_OK;
  std::string text;  // UTF-8, from GStreamer
};
thread_local MediaFailure last_failure;

}  // namespace

HRESULT HresultFromGstError(const GError* error) {
  for (const auto& row : kGstErrors)
    if (error->domain == row.domain() && (row.code == kAnyCode || error->code == row.code)) return row.hr;
  return E_FAIL;
}

HRESULT RefineFailureByFolder(const std::string& path) {
  HRESULT& hr = last_failure.hr;
  if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && hr != E_ACCESSDENIED) return hr;
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  struct stat info;
  if (!folder.empty() && (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
    hr = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  return hr;
}

HRESULT RecordSourceFailure(SourceKind kind, const std::string& path) {
  switch (kind) {
    case SourceKind::kNoPath:
      return RecordFailure(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    case SourceKind::kSilent:
      // as GStreamer words a stream that ends before its first byte
      return RecordFailure(VFW_E_UNSUPPORTED_STREAM, "Stream contains no data.");
    case SourceKind::kUnreadable:
      // GStreamer's words for a file it cannot open
      return RecordFailure(E_ACCESSDENIED, "Could not open file \"" + path + "\" for reading.");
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
  bool closed = from_video_sink && error->domain == GST_RESOURCE_ERROR &&
                error->code == GST_RESOURCE_ERROR_NOT_FOUND;
  return closed ? EC_USERABORT : EC_ERRORABORT;
}

HRESULT RecordFailure(HRESULT hr, std::string text) {
  last_failure.hr = hr;
  last_failure.text = std::move(text);
  return hr;
}

const char* MediaErrorText(HRESULT hr) {
  for (const auto& row : kMediaTexts)
    if (row.hr == hr) return row.text;
  return nullptr;
}

DWORD WINAPI AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD length) {
  if (!buffer || length == 0) return 0;
  // GStreamer's own words when they are about this failure and fit, else ours
  std::string text;
  bool own = hr == last_failure.hr && !last_failure.text.empty() &&
             ConvertText("UTF-8", AnsiCharset().c_str(), last_failure.text, text) && text.size() < length;
  if (!own) {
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
