// Every outcome GStreamer gives the filter graph, as DirectShow's codes, and
// the texts AMGetErrorTextA gives for them. A reason for a failure (which
// linux/graph/failure.h makes of its facts) becomes its code and words here
// and nowhere else.
#pragma once

#include <string>

#include <glib.h>

#include <dshow.h>

#include "linux/graph/failure.h"

class Source;

typedef struct _GstMessage GstMessage;

// The one place GStreamer's error domains and codes are read. kNone for
// null.
Fault ReadFault(const GError* error);

// Reads the last line of `debug`, where GStreamer puts its details after
// where the error was raised. Unknown wording gives kNothing.
GstDetail ReadGstDetail(const std::string& debug);

// Whether the type that GStreamer's missing-plugin `message` asks a decoder
// for is text: GStreamer says so of plain text itself, and asks for a
// decoder of XML, HTML or a list of URIs as for a movie's stream.
bool AsksDecoderForText(GstMessage* message);

// The code for `reason`: its own, or for some the code of the fault.
HRESULT FailureCode(FailureReason reason, Fault fault);

// Records, as this thread's last failure, the reason `facts` give: its
// code, and words for the user that name the file, URL or server when they
// fit. Returns the code.
HRESULT RecordFailureFacts(const FailureFacts& facts);

// The facts of a source that gives playbin nothing to read, or a path that
// is not there; S_OK, and nothing recorded, for a source that does.
HRESULT RecordSourceFailure(const Source& source);

// Records, as the last failure, that `source` cannot be rendered because
// the process may open too few more descriptors, and returns its code.
HRESULT RecordDescriptorShortage(const Source& source);
// The same for an address space too small for a graph.
HRESULT RecordMemoryShortage(const Source& source);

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
