// What the filter graph knows of a failed render, and the reason it makes
// of them: the words the graph, the failure's probes and the error texts
// share. Pure: no I/O, no GStreamer.
#pragma once

#include <string>

enum class SourceKind {
  kUri,         // a URI of a scheme GStreamer reads, taken as it is
  kServer,      // an http, https or rtsp URL, read from its server
  kFile,        // any other text, as a file's path
  kStream,      // a FIFO, device, socket or file under /proc or /sys, read
                // from a descriptor opened here
  kNoPath,      // empty, or a path that cannot be made a URI
  kSilent,      // a stream that gave nothing in time
  kUnreadable,  // a stream that cannot be opened for reading
};

// How a server answers a new connection.
enum class ServerReach {
  kAnswers,      // it takes the connection
  kRefuses,      // its host refuses it
  kUnknown,      // no host has the server's name
  kSilent,       // nothing answers in time
  kUnreachable,  // the network does not reach it
};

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

// Whether the reason for `facts` turns on how a new connection to the
// server goes, so that the graph asks the server only then.
bool NeedsServerReach(const FailureFacts& facts);
