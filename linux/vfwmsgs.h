// Every outcome GStreamer gives the filter graph, as DirectShow's codes, and
// the texts AMGetErrorTextA gives for them.
#pragma once

#include <string>

#include <glib.h>

#include <dshow.h>

#include "linux/source.h"

// The HRESULT for an error GStreamer posted while building the graph;
// E_FAIL for one that has no closer code.
HRESULT HresultFromGstError(const GError* error);

// Windows tells a missing folder from a missing or unopenable file: the
// last failure, when it is such a failure for `path`, becomes
// ERROR_PATH_NOT_FOUND (its words kept) when the folder `path` names is not
// there. Returns the last failure's code.
HRESULT RefineFailureByFolder(const std::string& path);

// Records, as the last failure, why a source of `kind` for `path` gives
// playbin nothing to read, and returns its code; S_OK for one that does.
HRESULT RecordSourceFailure(SourceKind kind, const std::string& path);

// What a prerolled graph holds, and what of it will be seen and heard.
struct RenderedStreams {
  int videos = 0;
  int audios = 0;
  bool video_shown = false;  // a video sink takes the pictures
  bool audio_heard = false;  // a sound device takes the sound
  bool decoders_missing = false;  // a stream was dropped for want of one
};

// S_OK when everything plays, else the VFW_S_ code that says what will not.
HRESULT RenderResult(const RenderedStreams& streams);

// The event code that ends the wait for an error posted while playing:
// EC_USERABORT when the video sink says its window was closed, else
// EC_ERRORABORT.
LONG EventCodeForError(const GError* error, bool from_video_sink);

// Records `hr` as this thread's last failure, with GStreamer's own words
// for it (UTF-8; none when empty), and returns it.
HRESULT RecordFailure(HRESULT hr, std::string text = {});

// A fixed text for `hr`, or null when there is none.
const char* MediaErrorText(HRESULT hr);
