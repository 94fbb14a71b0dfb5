// Every outcome GStreamer gives the filter graph, as DirectShow's codes, and
// the texts AMGetErrorTextA gives for them. A failure's facts become a
// reason, and a reason its code and words, here and nowhere else.
#pragma once

#include <string>

#include <glib.h>

#include <dshow.h>

#include "linux/graph/source.h"

typedef struct _GstMessage GstMessage;

// What went wrong, as GStreamer's error says it (its domain and code), or
// as the path's own check before GStreamer found it.
enum class Fault {
  kNone,           // no error: the preroll went silent
  kNotFound,       // the file, or a server's file, is not there
  kNoAccess,       // it cannot be opened for reading, or is not allowed
  kOtherResource,  // any other failure to read
  kMissingPlugin,  // no element for what the streams need
  kCodecNotFound,  // no decoder for a stream's type
  kTypeNotFound,   // typefinding found no format
  kStreamFailed,   // the data stream stopped
  kOtherStream,    // the streams could not be demuxed or decoded
  kOther,          // anything else
};

// The one place GStreamer's error domains and codes are read. kNone for
// null.
Fault ReadFault(const GError* error);

// What GStreamer's details for developers say that matters to the user.
struct GstDetail {
  enum Kind {
    kNothing,      // nothing this layer reads
    kSystem,       // the system's reason, in `system`
    kEmptyStream,  // typefinding was given no data at all
    kShortStream,  // typefinding, or a demuxer, was given too little data
    kNoSound,      // a sound file's header came, and no sound: kNoSoundDetail
  } kind = kNothing;
  std::string system;  // as GStreamer gives it: "Permission denied"
};

// The details the layer's own elements give an error for a sound file that
// has a header and no sound in it.
constexpr const char kNoSoundDetail[] = "The file has a header and no sound.";

// Reads the last line of `debug`, where GStreamer puts its details after
// where the error was raised. Unknown wording gives kNothing.
GstDetail ReadGstDetail(const std::string& debug);

// The facts of a failed render, as the filter graph gathered them.
struct FailureFacts {
  SourceKind kind = SourceKind::kFile;
  std::string text;    // the source as the user typed it, less a URL's password
  std::string server;  // for kServer, the server as its URL names it
  Fault fault = Fault::kNone;
  std::string message;                        // the error's words, or a server's status
  GstDetail detail;                           // what the error's details or the path's check said
  bool from_source = false;                   // posted by the element that reads the source
  bool server_answered = false;               // a server sent an HTTP status line
  std::string missing;                        // the decoders lacked, as GStreamer describes them
  bool folder_missing = false;                // kFile: the folder it names its file in is not there
  bool is_folder = false;                     // kFile: the path names a folder
  ServerReach reach = ServerReach::kAnswers;  // kServer: how a new connection went
  bool out_of_memory = false;                 // a decoder lacked is installed, but memory ran out loading it
  bool descriptors_short = false;             // the process may open too few more files for a graph
  bool text_lacks_decoder = false;            // a decoder lacked is for text (XML, HTML ...), not a movie
  bool memory_short = false;                  // the process's address space may grow too little for one
};

// Why a render failed, each with its code and words in one table.
enum class FailureReason {
  kEmptyPath,
  kPathNotFound,
  kNoData,
  kCannotOpen,
  kFrameworkStopped,
  kServerStoppedSending,
  kServerRefuses,
  kServerUnknown,
  kServerUnreachable,
  kServerSilent,
  kNotOnServer,
  kServerCannotSend,
  kFolderMissing,
  kFileMissing,
  kIsFolder,
  kUnreadable,
  kNoDecoder,
  kTooLittleData,
  kUnknownFormat,
  kBadData,
  kCannotPlay,
  kOutOfMemory,
  kTooManyOpenFiles,
  kNoSound,
  kTextFile,
};

// The reason the facts give; no I/O.
FailureReason ReasonFor(const FailureFacts& facts);

// Whether the type that GStreamer's missing-plugin `message` asks a decoder
// for is text: GStreamer says so of plain text itself, and asks for a
// decoder of XML, HTML or a list of URIs as for a movie's stream.
bool AsksDecoderForText(GstMessage* message);

// Whether the reason for `facts` turns on how a new connection to the
// server goes, so that the graph asks the server only then.
bool NeedsServerReach(const FailureFacts& facts);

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
