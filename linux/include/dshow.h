// The part of DirectShow that Tolvenik calls, for builds that are not on
// Windows. The filter graph manager behind it plays through GStreamer.
#pragma once

#include <windows.h>

extern "C" const CLSID CLSID_FilterGraph;
extern "C" const IID IID_IGraphBuilder;
extern "C" const IID IID_IMediaControl;
extern "C" const IID IID_IMediaEvent;

struct IGraphBuilder : IUnknown {
  // Builds the playback graph for a file path or a URL; `playlist` must be
  // null. Returns S_OK, or VFW_S_AUDIO_NOT_RENDERED, VFW_S_VIDEO_NOT_RENDERED
  // or VFW_S_PARTIAL_RENDER when only some streams will play; on failure the
  // reason's code, whose text AMGetErrorTextA then gives.
  virtual HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playlist) = 0;
};

struct IMediaControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Run() = 0;
};

struct IMediaEvent : IUnknown {
  // Waits up to `timeout` ms (INFINITE: no limit) for playback to end.
  // S_OK with *event_code EC_COMPLETE at the end of the streams,
  // EC_USERABORT when the user closed the video window, EC_ERRORABORT on a
  // streaming error; E_ABORT with *event_code 0 when the time ran out.
  virtual HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeout, LONG* event_code) = 0;
};

constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;

constexpr HRESULT VFW_E_CANNOT_RENDER = static_cast<HRESULT>(0x80040218);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = static_cast<HRESULT>(0x80040265);
constexpr HRESULT VFW_S_PARTIAL_RENDER = 0x00040242;
constexpr HRESULT VFW_S_VIDEO_NOT_RENDERED = 0x00040257;
constexpr HRESULT VFW_S_AUDIO_NOT_RENDERED = 0x00040258;

constexpr int MAX_ERROR_TEXT_LEN = 160;

// Writes the text for `hr` into `buffer` (`length` chars, terminator
// included): the media framework's own message when the last failure on
// this thread gave `hr`, else a fixed text for the code. Returns its length
// without the terminator; 0 when it does not fit or there is no text.
DWORD WINAPI AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD length);
