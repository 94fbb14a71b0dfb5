// Every outcome GStreamer gives the filter graph, as DirectShow's codes, and
// the texts AMGetErrorTextA gives for them.
#pragma once

#include <string>

#include <glib.h>

#include <dshow.h>

#include "linux/graph/source.h"

// The HRESULT for an error GStreamer posted while building the graph;
// E_FAIL for one that has no closer code.
HRESULT HresultFromGstError(const GError* error);

// GStreamer's account of a preroll that failed.
struct PrerollFailure {
  const GError* error = nullptr;  // its first error; null when it went silent
  std::string debug;              // that error's details for developers
  bool from_source = false;       // posted by the element that reads the source
  bool server_answered = false;   // a server sent an HTTP status line
  std::string missing;            // the decoders it lacked, as GStreamer describes them
};

// Records, as this thread's last failure, why `source` cannot be rendered:
// the code, and words for the user that name the file, URL or server when
// they fit. Windows tells a missing folder from a missing file, and so does
// this. Returns the code.
HRESULT RecordRenderFailure(const Source& source, const PrerollFailure& failure);

// Records, as the last failure, why `source` gives playbin nothing to
// read, and returns its code; S_OK for a source that does.
HRESULT RecordSourceFailure(const Source& source);

// What a prerolled graph holds, and what of it will be seen and heard.
struct RenderedStreams {
  int videos = 0;
  int audios = 0;
  bool video_shown = false;       // a video sink takes the pictures
  bool audio_heard = false;       // a sound device takes the sound
  bool decoders_missing = false;  // a stream was dropped for want of one
};

// S_OK when everything plays, else the VFW_S_ code that says what will not.
HRESULT RenderResult(const RenderedStreams& streams);

// The event code that ends the wait for an error posted while playing:
// EC_USERABORT when the video sink says its window was closed, else
// EC_ERRORABORT.
LONG EventCodeForError(const GError* error, bool from_video_sink);

// Records `hr` as this thread's last failure, with no words but the fixed
// text for its code, and returns it.
HRESULT RecordFailure(HRESULT hr);

// A fixed text for `hr`, or null when there is none.
const char* MediaErrorText(HRESULT hr);
