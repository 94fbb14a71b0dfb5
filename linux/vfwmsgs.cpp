#include "linux/vfwmsgs.h"

#include <gst/gst.h>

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
    {E_UNEXPECTED, "The call was not expected now."},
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

}  // namespace

HRESULT HresultFromGstError(const GError* error) {
  for (const auto& row : kGstErrors)
    if (error->domain == row.domain() && (row.code == kAnyCode || error->code == row.code)) return row.hr;
  return E_FAIL;
}

const char* MediaErrorText(HRESULT hr) {
  for (const auto& row : kMediaTexts)
    if (row.hr == hr) return row.text;
  return nullptr;
}
