/*
 * Tests how a GStreamer error becomes a DirectShow code and words for the user, mostly through
 * tables whose rows are looped over. ReadFault and ReadGstDetail read the posted error into
 * FailureFacts, GatherSourceFacts adds what a FailureProbe says of the path or server, ReasonFor
 * picks one reason, and RecordFailureFacts stores its code and text for AMGetErrorTextA to give
 * back. Facts from the error have to be set before the probe is used, since they decide what it is
 * asked. Single steps are checked with hand-made facts or a fake probe, while the wording test
 * runs the whole chain against real paths and local sockets. The last failure is kept per thread,
 * so a text is read back on the thread that recorded it.
 */
#include "linux/vfwmsgs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include "linux/graph/failure_facts.h"
#include "tests/clips.h"

namespace {

// Checks the first step alone, from domain and code to fault, then the code that fault leads to
// when no other fact is set. Several GStreamer codes may share a fault: OPEN_READ, OPEN_READ_WRITE
// and NOT_AUTHORIZED are all kNoAccess and so E_ACCESSDENIED. A code without a fault of its own
// falls back by domain: a resource READ gives kOtherResource, a stream DEMUX gives kOtherStream,
// and core or library errors give kOther.
TEST(GstErrorsAsHresults, EachErrorIsReadAsItsFault) {
  const struct {
    GQuark domain;
    int code;
    Fault fault;
    HRESULT hr;  // a file's, that nothing else explains
  } cases[] = {
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, Fault::kNotFound, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, Fault::kNoAccess, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE, Fault::kNoAccess, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, Fault::kNoAccess, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, Fault::kOtherResource, E_FAIL},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, Fault::kTypeNotFound, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, Fault::kStreamFailed, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, Fault::kOtherStream, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, Fault::kOtherStream, VFW_E_UNSUPPORTED_STREAM},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, Fault::kCodecNotFound, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, Fault::kMissingPlugin, VFW_E_CANNOT_RENDER},
      {GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, Fault::kOther, E_FAIL},
      {GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, Fault::kOther, E_FAIL},
  };
  for (const auto& c : cases) {
    // Names the row in a failure by domain and number, since the same number means different
    // errors in different domains.
    SCOPED_TRACE(std::string(g_quark_to_string(c.domain)) + " " + std::to_string(c.code));
    g_autoptr(GError) error = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(ReadFault(error), c.fault);
    FailureFacts facts;
    // The expected fault is used, not the one just read, so a mistake in ReadFault does not also
    // show up as a wrong reason or code.
    facts.fault = c.fault;
    EXPECT_EQ(FailureCode(ReasonFor(facts), c.fault), c.hr);
    // only the video sink's own "not found" is the window closed
    EXPECT_EQ(EventCodeForError(error, true), c.fault == Fault::kNotFound ? EC_USERABORT : EC_ERRORABORT);
    // The same error from another element is a plain failure, even NOT_FOUND, which from the video
    // sink gives EC_USERABORT.
    EXPECT_EQ(EventCodeForError(error, false), EC_ERRORABORT);
  }
  // Null is a real input: a preroll that goes silent leaves no error to read.
  EXPECT_EQ(ReadFault(nullptr), Fault::kNone);
}

// The wording has to be the whole last line, not just part of the text. "Can't typefind stream"
// gives kShortStream, but with " at all" after it the line is unknown and gives kNothing.
TEST(GstErrorsAsHresults, TheDetailsAreReadFromTheirLastLine) {
  // Ends in a newline, so what a row adds becomes the last line. Rows without this prefix show
  // that a single line is read the same way.
  const std::string kWhere = "../plugins/elements/gstfilesrc.c(532): gst_file_src_start (): /GstPlayBin:playbin0:\n";
  const struct {
    std::string debug;
    GstDetail::Kind kind;
    // The system's own words after "system error: ". When nothing follows that prefix the kind is
    // kNothing, so kSystem here comes with words.
    std::string system;
  } cases[] = {
      {kWhere + "system error: Permission denied", GstDetail::kSystem, "Permission denied"},
      {"system error: Not a directory", GstDetail::kSystem, "Not a directory"},
      {kWhere + "system error: ", GstDetail::kNothing, ""},
      {"system error: Permission denied\nsomething after", GstDetail::kNothing, ""},
      {kWhere + "Can't typefind empty stream", GstDetail::kEmptyStream, ""},
      {kWhere + "Can't typefind stream", GstDetail::kShortStream, ""},
      {"Can't typefind stream at all", GstDetail::kNothing, ""},
      // wavparse's, for a header cut short
      {kWhere + "No valid input found before end of stream", GstDetail::kShortStream, ""},
      {kWhere + kNoSoundDetail, GstDetail::kNoSound, ""},
      {"No such file \"/tmp/x\"", GstDetail::kNothing, ""},
      {"", GstDetail::kNothing, ""},
  };
  for (const auto& c : cases) {
    GstDetail detail = ReadGstDetail(c.debug);
    EXPECT_EQ(detail.kind, c.kind) << c.debug;
    // Compared for the other kinds too, where it has to stay empty, so that no stray words can
    // reach the user's text.
    EXPECT_EQ(detail.system, c.system) << c.debug;
  }
}

// Each reason from the few facts that decide it, and its code.
TEST(GstErrorsAsHresults, FactsGiveTheirReasonAndCode) {
  // Gives facts with only the kind, a text and the fault set. Each case below then changes just
  // the field that should decide its reason.
  auto facts = [](SourceKind kind, Fault fault) {
    FailureFacts f;
    f.kind = kind;
    // Not empty, because for kNoPath an empty text means another reason: "x" gives kPathNotFound,
    // while "" gives kEmptyPath.
    f.text = "x";
    f.fault = fault;
    return f;
  };
  FailureFacts empty = facts(SourceKind::kNoPath, Fault::kNone);
  empty.text = "";
  FailureFacts answered = facts(SourceKind::kServer, Fault::kNone);
  // With no fault and no answer the server itself would be asked. An answer settles it as
  // kServerStoppedSending, with no need to reach the server.
  answered.server_answered = true;
  // The base for the cases where a server gave no answer. unreachable and silent are copies that
  // differ only in reach, so the three reasons come from reach alone, while the code,
  // VFW_E_UNSUPPORTED_STREAM, comes from the shared kStreamFailed.
  FailureFacts refused = facts(SourceKind::kServer, Fault::kStreamFailed);
  refused.from_source = true;
  refused.reach = ServerReach::kRefuses;
  // Has no fault, so its code is E_FAIL, where the cases copied from refused get a stream code. It
  // also shows that the server is asked when there is no error at all, not only when the source
  // posted one.
  FailureFacts unknown = facts(SourceKind::kServer, Fault::kNone);
  unknown.reach = ServerReach::kUnknown;
  FailureFacts unreachable = refused;
  unreachable.reach = ServerReach::kUnreachable;
  FailureFacts silent = refused;
  silent.reach = ServerReach::kSilent;
  // from_source and server_answered together make this kNotOnServer. The table also has a server's
  // kNotFound with neither of them set, and that one is kFileMissing; the code is the same for
  // both.
  FailureFacts not_on_server = facts(SourceKind::kServer, Fault::kNotFound);
  not_on_server.from_source = true;
  not_on_server.server_answered = true;
  FailureFacts forbidden = not_on_server;
  forbidden.fault = Fault::kNoAccess;
  // The fault is kNoAccess on purpose: a missing folder has to win over it and give
  // ERROR_PATH_NOT_FOUND instead of E_ACCESSDENIED.
  FailureFacts folder_missing = facts(SourceKind::kFile, Fault::kNoAccess);
  folder_missing.folder_missing = true;
  FailureFacts folder = facts(SourceKind::kFile, Fault::kNoAccess);
  folder.is_folder = true;
  FailureFacts empty_stream = facts(SourceKind::kFile, Fault::kTypeNotFound);
  empty_stream.detail.kind = GstDetail::kEmptyStream;
  FailureFacts short_stream = facts(SourceKind::kStream, Fault::kTypeNotFound);
  short_stream.detail.kind = GstDetail::kShortStream;
  FailureFacts no_memory = facts(SourceKind::kFile, Fault::kMissingPlugin);
  no_memory.out_of_memory = true;
  FailureFacts few_descriptors = facts(SourceKind::kFile, Fault::kNone);
  few_descriptors.descriptors_short = true;
  // The fault alone would give kCannotPlay, as the plain kOtherStream row shows. The detail
  // overrides it, so a header cut short is told as too little data.
  FailureFacts cut_header = facts(SourceKind::kFile, Fault::kOtherStream);
  cut_header.detail.kind = GstDetail::kShortStream;
  FailureFacts no_sound = facts(SourceKind::kFile, Fault::kOtherStream);
  no_sound.detail.kind = GstDetail::kNoSound;
  // Lack of a decoder is normally VFW_E_CANNOT_RENDER. For text both faults that mean a missing
  // decoder, this one and kCodecNotFound below, have to turn into kTextFile with
  // VFW_E_UNSUPPORTED_STREAM.
  FailureFacts text = facts(SourceKind::kFile, Fault::kMissingPlugin);
  text.text_lacks_decoder = true;
  FailureFacts text_of_codec = facts(SourceKind::kFile, Fault::kCodecNotFound);
  text_of_codec.text_lacks_decoder = true;
  const struct {
    FailureFacts facts;
    FailureReason reason;
    HRESULT hr;
    // Whether NeedsServerReach should say the server has to be contacted. The rows that leave it
    // out expect no contact, among them servers that have already answered.
    bool asks_server = false;
  } cases[] = {
      {empty, FailureReason::kEmptyPath, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {facts(SourceKind::kNoPath, Fault::kNone), FailureReason::kPathNotFound,
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {facts(SourceKind::kSilent, Fault::kNone), FailureReason::kNoData, VFW_E_UNSUPPORTED_STREAM},
      {facts(SourceKind::kUnreadable, Fault::kNone), FailureReason::kCannotOpen, E_ACCESSDENIED},
      {facts(SourceKind::kFile, Fault::kNone), FailureReason::kFrameworkStopped, E_FAIL},
      {answered, FailureReason::kServerStoppedSending, E_FAIL},
      {refused, FailureReason::kServerRefuses, VFW_E_UNSUPPORTED_STREAM, true},
      {unknown, FailureReason::kServerUnknown, E_FAIL, true},
      {unreachable, FailureReason::kServerUnreachable, VFW_E_UNSUPPORTED_STREAM, true},
      {silent, FailureReason::kServerSilent, VFW_E_UNSUPPORTED_STREAM, true},
      {not_on_server, FailureReason::kNotOnServer, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {forbidden, FailureReason::kServerCannotSend, E_ACCESSDENIED},
      {folder_missing, FailureReason::kFolderMissing, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {facts(SourceKind::kFile, Fault::kNotFound), FailureReason::kFileMissing,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {facts(SourceKind::kServer, Fault::kNotFound), FailureReason::kFileMissing,
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {folder, FailureReason::kIsFolder, E_ACCESSDENIED},
      {facts(SourceKind::kFile, Fault::kNoAccess), FailureReason::kUnreadable, E_ACCESSDENIED},
      {facts(SourceKind::kUri, Fault::kMissingPlugin), FailureReason::kNoDecoder, VFW_E_CANNOT_RENDER},
      {facts(SourceKind::kFile, Fault::kCodecNotFound), FailureReason::kNoDecoder, VFW_E_CANNOT_RENDER},
      {empty_stream, FailureReason::kNoData, VFW_E_UNSUPPORTED_STREAM},
      {short_stream, FailureReason::kTooLittleData, VFW_E_UNSUPPORTED_STREAM},
      {facts(SourceKind::kFile, Fault::kTypeNotFound), FailureReason::kUnknownFormat, VFW_E_UNSUPPORTED_STREAM},
      {facts(SourceKind::kFile, Fault::kStreamFailed), FailureReason::kBadData, VFW_E_UNSUPPORTED_STREAM},
      {facts(SourceKind::kFile, Fault::kOther), FailureReason::kCannotPlay, E_FAIL},
      {facts(SourceKind::kFile, Fault::kOtherStream), FailureReason::kCannotPlay, VFW_E_UNSUPPORTED_STREAM},
      // the decoder is there, but memory ran out loading it
      {no_memory, FailureReason::kOutOfMemory, E_OUTOFMEMORY},
      {few_descriptors, FailureReason::kTooManyOpenFiles, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)},
      {cut_header, FailureReason::kTooLittleData, VFW_E_UNSUPPORTED_STREAM},
      {no_sound, FailureReason::kNoSound, VFW_E_UNSUPPORTED_STREAM},
      // not a movie, though GStreamer asks for a decoder
      {text, FailureReason::kTextFile, VFW_E_UNSUPPORTED_STREAM},
      {text_of_codec, FailureReason::kTextFile, VFW_E_UNSUPPORTED_STREAM},
  };
  // Checks each row twice over: ReasonFor and FailureCode one after the other, then
  // RecordFailureFacts, which has to reach the same code from the facts alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    EXPECT_EQ(ReasonFor(c.facts), c.reason);
    EXPECT_EQ(FailureCode(c.reason, c.facts.fault), c.hr);
    EXPECT_EQ(RecordFailureFacts(c.facts), c.hr);
    // Reads the finished facts, reach included. A reach already filled in must not change the
    // answer to whether it was needed.
    EXPECT_EQ(NeedsServerReach(c.facts), c.asks_server);
  }
}

// What the graph asks the system, answered and counted by the test.
struct FakeProbe final : FailureProbe {
  // Matches the exact string, so "/m" and "/m/" are different folders here. The tables have to
  // spell a folder just as the code asks for it, with the closing slash when it is cut from a
  // longer path.
  bool IsFolder(const std::string& path) const override {
    folders_asked.push_back(path);
    return folders.count(path) > 0;
  }
  // Gives the same errno for whatever path is asked, as a row has only one path to look up. The
  // record shows which spelling was used.
  int PathError(const std::string& path) const override {
    paths_asked.push_back(path);
    return path_error;
  }
  // Ignores its argument and only counts, because the tests care whether and how often the server
  // is contacted, which in real use costs a connection.
  ServerReach Reach(const std::string&) const override {
    ++reached;
    return reach;
  }
  std::set<std::string> folders;
  int path_error = 0;
  ServerReach reach = ServerReach::kSilent;
  // Mutable because the probe's methods are const, yet have to note each question.
  mutable std::vector<std::string> folders_asked, paths_asked;
  mutable int reached = 0;
};

// Each row gives the reason and also the exact questions that led to it. A bad format asks
// nothing, as no answer could change it, and a server that has answered is not contacted again.
TEST(FailureFacts, TheSystemIsAskedOnlyWhatTheReasonTurnsOn) {
  // GStreamer ignores a second call, so each test that needs it can start it and still run alone.
  gst_init(nullptr, nullptr);
  const struct {
    std::string path;
    Fault fault;
    // from_source is whether the source element posted the error; answered is whether the server
    // had sent something by then. For a URL they decide between asking the server and taking the
    // fault as its answer.
    bool from_source, answered;
    std::set<std::string> folders;
    FailureReason reason;
    // In the order asked. For "/m" with kNoAccess that is "/", the folder that should hold it,
    // then "/m" itself; for "/m/no/missing.ogg" it is "/m/no/" only. A bare "missing.ogg" has no
    // folder part, so nothing is asked.
    std::vector<std::string> folders_asked;
    int reached;
  } cases[] = {
      {"/m/missing.ogg", Fault::kNotFound, false, false, {"/m/"}, FailureReason::kFileMissing, {"/m/"}, 0},
      {"/m/no/missing.ogg", Fault::kNotFound, false, false, {"/m/"}, FailureReason::kFolderMissing, {"/m/no/"}, 0},
      {"missing.ogg", Fault::kNotFound, false, false, {}, FailureReason::kFileMissing, {}, 0},
      {"/m", Fault::kNoAccess, false, false, {"/", "/m"}, FailureReason::kIsFolder, {"/", "/m"}, 0},
      {"/m/x.ogg", Fault::kTypeNotFound, false, false, {}, FailureReason::kUnknownFormat, {}, 0},
      {"http://h/x.ogg", Fault::kStreamFailed, true, false, {}, FailureReason::kServerRefuses, {}, 1},
      {"http://h/x.ogg", Fault::kNone, false, false, {}, FailureReason::kServerRefuses, {}, 1},
      {"http://h/x.ogg", Fault::kNone, false, true, {}, FailureReason::kServerStoppedSending, {}, 0},
      {"http://h/x.ogg", Fault::kNotFound, true, true, {}, FailureReason::kNotOnServer, {}, 0},
      {"http://h/x.ogg", Fault::kOtherResource, true, true, {}, FailureReason::kServerCannotSend, {}, 0},
      // RTSP's source cannot open the resource when it cannot connect
      {"rtsp://h/m", Fault::kNoAccess, true, false, {}, FailureReason::kServerRefuses, {}, 1},
      {"http://h/x.ogg", Fault::kTypeNotFound, false, false, {}, FailureReason::kUnknownFormat, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.fault)));
    // New for each row, so the records and the count start empty.
    FakeProbe probe;
    probe.folders = c.folders;
    // Set for every row, so a kServerRefuses reason shows that the probe's answer was carried into
    // the facts. The rows that must not ask are caught by the count.
    probe.reach = ServerReach::kRefuses;
    FailureFacts facts;
    facts.fault = c.fault;
    facts.from_source = c.from_source;
    facts.server_answered = c.answered;
    // The fault, from_source and server_answered have to be set by now: the same URL with kNone
    // contacts the server once if it had not answered, and not at all if it had.
    GatherSourceFacts(Source(c.path), probe, facts);
    EXPECT_EQ(ReasonFor(facts), c.reason);
    EXPECT_EQ(probe.folders_asked, c.folders_asked);
    EXPECT_EQ(probe.reached, c.reached);
  }
}

// Before GStreamer starts, a local path that is not there has the facts its
// file source would give; anything else is left to GStreamer.
TEST(FailureFacts, AMissingLocalPathIsToldBeforeGStreamer) {
  const struct {
    std::string path;
    int error;
    std::set<std::string> folders;
    // What GatherMissingPathFacts returns. When false the row's reason is only a filler and is not
    // compared.
    bool told;
    FailureReason reason;
    // The path the probe should be asked about, or empty when it should not be asked.
    // "/m/no/../movie.ogg" is looked up as "/m/movie.ogg", so it is found although "/m/no" is not
    // a folder. URLs and the empty path are settled without a look.
    std::string looked_up;
  } cases[] = {
      {"/m/missing.ogg", ENOENT, {"/m/"}, true, FailureReason::kFileMissing, "/m/missing.ogg"},
      {"/m/no/missing.ogg", ENOENT, {"/m/"}, true, FailureReason::kFolderMissing, "/m/no/missing.ogg"},
      {"/m/movie.ogg/inside", ENOTDIR, {"/m/"}, true, FailureReason::kFolderMissing, "/m/movie.ogg/inside"},
      // the file source opens the path with "." and ".." taken out
      {"/m/no/../movie.ogg", 0, {"/m/"}, false, FailureReason::kFileMissing, "/m/movie.ogg"},
      {"/m/no/./missing.ogg", ENOENT, {"/m/"}, true, FailureReason::kFolderMissing, "/m/no/missing.ogg"},
      {"/m/movie.ogg", 0, {"/m/"}, false, FailureReason::kFileMissing, "/m/movie.ogg"},
      {"/m/secret.ogg", EACCES, {"/m/"}, false, FailureReason::kFileMissing, "/m/secret.ogg"},
      {"/m/loop", ELOOP, {"/m/"}, false, FailureReason::kFileMissing, "/m/loop"},
      {"", ENOENT, {}, true, FailureReason::kEmptyPath, ""},
      {"file:///m/missing.ogg", ENOENT, {}, false, FailureReason::kFileMissing, ""},
      {"http://h/missing.ogg", ENOENT, {}, false, FailureReason::kFileMissing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeProbe probe;
    probe.path_error = c.error;
    probe.folders = c.folders;
    FailureFacts facts;
    // Stops the test at the first wrong answer, since the reason below has a meaning only if the
    // facts were filled in as expected.
    ASSERT_EQ(GatherMissingPathFacts(c.path, probe, facts), c.told);
    // Compares the whole list, so a second look-up or a path not yet cleaned of its dots fails as
    // well.
    EXPECT_EQ(probe.paths_asked, c.looked_up.empty() ? std::vector<std::string>{} : std::vector{c.looked_up});
    if (c.told) {
      EXPECT_EQ(ReasonFor(facts), c.reason);
    }
  }
}

// A kind of stream that the file does not have is not missed. With one video and one audio, losing
// one names that kind and losing both gives VFW_S_PARTIAL_RENDER; with audio only, losing it gives
// VFW_S_AUDIO_NOT_RENDERED. A stream dropped for want of a decoder gives the partial code even if
// the rest plays.
TEST(GstErrorsAsHresults, WhatWillNotPlayIsSaid) {
  const struct {
    RenderedStreams streams;
    HRESULT hr;
  } cases[] = {
      {{1, 1, true, true, false}, S_OK},
      {{1, 0, true, false, false}, S_OK},  // no sound to hear
      {{0, 1, false, true, false}, S_OK},  // no picture to show
      {{1, 1, false, true, false}, VFW_S_VIDEO_NOT_RENDERED},
      {{1, 1, true, false, false}, VFW_S_AUDIO_NOT_RENDERED},
      {{0, 1, false, false, false}, VFW_S_AUDIO_NOT_RENDERED},
      {{1, 1, false, false, false}, VFW_S_PARTIAL_RENDER},
      {{1, 1, true, true, true}, VFW_S_PARTIAL_RENDER},
  };
  for (const auto& c : cases) {
    const RenderedStreams& s = c.streams;
    // Prints the row as five digits in field order, so one video and one audio with only the
    // picture shown reads 11100.
    EXPECT_EQ(RenderResult(s), c.hr) << s.videos << s.audios << s.video_shown << s.audio_heard << s.decoders_missing;
  }
}

// A port on 127.0.0.1 that refuses connections (bound, then closed), or
// one that takes them into its backlog and never answers.
struct Port {
  // Uses real sockets, so the system itself refuses or keeps silent and no outside server is
  // needed.
  explicit Port(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. A fixed number could
    // already be in use.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    // Reads back the port that bind chose. It comes in network byte order, hence ntohs.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    number = ntohs(address.sin_port);
    if (listening) {
      // Nothing calls accept. The kernel still completes the connection for a client, which then
      // waits for an answer that does not come.
      listen(fd, 4);
    } else {
      close(fd);
      // Marks the socket as closed, so the destructor does not close a descriptor number that may
      // belong to something else by then.
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) close(fd);
  }
  // Built from the number alone, so it still works for the refusing port after its socket is
  // closed.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(number) + "/movie.ogg"; }
  // The server as the user's text names it: host and port, without scheme or path.
  std::string Server() const { return "127.0.0.1:" + std::to_string(number); }
  // Owned until destruction while listening, and -1 for a port that refuses.
  int fd;
  int number;
};

// A path of `length` bytes to a missing file in `folder`.
std::string MissingOfLength(const std::string& folder, size_t length) {
  // The 1 is for the slash. With a folder of 6 bytes and a length of 10, 10 - 6 - 1 = 3 letters
  // follow it. The length has to be at least the folder's size plus 1, since the subtraction is
  // unsigned and would wrap.
  return folder + "/" + std::string(length - folder.size() - 1, 'm');
}

// What GStreamer posts, and where: the layer's words for the user come
// from it, from the path and from what the system says about the path.
TEST(GstErrorsAsHresults, EachFailureIsWordedForTheUserAndNamesWhatFits) {
  gst_init(nullptr, nullptr);
  const std::string folder = TestClips().folder;
  const std::string movie = TestClips().movie;
  // Both live until the end of the test, so the silent port keeps listening while the rows use it.
  const Port refused(false), silent(true);
  const std::string kFileSrc =
      "../plugins/elements/gstfilesrc.c(532): gst_file_src_start (): /GstPlayBin:playbin0/"
      "GstURIDecodeBin:uridecodebin0/GstFileSrc:source:\n";
  const std::string kTypeFind =
      "../plugins/elements/gsttypefindelement.c(1012): "
      "gst_type_find_element_chain_do_typefinding (): /GstPlayBin:playbin0:\n";
  // the named text for a missing file is 28 bytes and its path
  const std::string fits = MissingOfLength(folder, MAX_ERROR_TEXT_LEN - 1 - 28);
  // One byte more than fits. The words around the path take 10 bytes before it and 18 after, so
  // fits makes a text of MAX_ERROR_TEXT_LEN - 1 bytes and leaves one for the closing null. This
  // one leaves none, so the path is dropped and the text is the general "The file cannot be
  // found."
  const std::string too_long = MissingOfLength(folder, MAX_ERROR_TEXT_LEN - 28);
  const struct {
    std::string path;
    GQuark domain;  // 0: the preroll went silent
    int code;
    // message is the sentence meant for users, which some texts quote after "cannot be played:".
    // debug is for developers, and only its last line is read, for the detail.
    std::string message, debug;
    HRESULT hr;
    std::string text;
    bool from_source = false;
    bool answered = false;
    // The name of the decoder that is lacking, quoted after "Needed:". If empty, that sentence is
    // left out. It is not shown when memory ran out or the file is text, although those rows set
    // it.
    std::string missing = {};
    // The charset that the path's bytes are read in. One row uses bytes that belong to Shift JIS
    // and expects them back unchanged.
    std::string locale = "C.UTF-8";
    bool out_of_memory = false;
    bool for_text = false;  // the decoder lacked is for text
  } cases[] = {
      {folder + "/missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.",
       kFileSrc + "No such file \"" + folder + "/missing.ogg\"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "The file \"" + folder + "/missing.ogg\" cannot be found."},
      {"missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"missing.ogg\" cannot be found."},
      {folder + "/no/missing.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The folder of \"" + folder + "/no/missing.ogg\" cannot be found."},
      {movie + "/inside", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.",
       kFileSrc + "system error: Not a directory", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
       "The folder of \"" + movie + "/inside\" cannot be found."},
      {folder, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "\"" + folder + "\" is a directory.", "",
       E_ACCESSDENIED, "\"" + folder + "\" is a folder, not a movie."},
      {folder + "/secret.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.",
       kFileSrc + "system error: Permission denied", E_ACCESSDENIED,
       "The file \"" + folder + "/secret.ogg\" cannot be read: permission denied."},
      {folder + "/loop", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "Could not open file for reading.", "",
       E_ACCESSDENIED, "The file \"" + folder + "/loop\" cannot be read."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Stream contains no data.",
       kTypeFind + "Can't typefind empty stream", VFW_E_UNSUPPORTED_STREAM, "\"" + movie + "\" holds no data."},
      {"/dev/null", GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Stream doesn't contain enough data.",
       kTypeFind + "Can't typefind stream", VFW_E_UNSUPPORTED_STREAM,
       "\"/dev/null\" holds too little data to be a movie."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Could not determine type of stream.", "",
       VFW_E_UNSUPPORTED_STREAM, "The format of \"" + movie + "\" is not one that can be played."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, "This file contains no playable streams.",
       "no known streams found", VFW_E_UNSUPPORTED_STREAM,
       "\"" + movie + "\" cannot be played: This file contains no playable streams."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
       "streaming stopped, reason not-negotiated (-4)", VFW_E_UNSUPPORTED_STREAM,
       "The data in \"" + movie + "\" cannot be played."},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Your GStreamer installation is missing a plug-in.", "",
       VFW_E_CANNOT_RENDER, "No decoder is installed for \"" + movie + "\". Needed: H.264 (High Profile) decoder.",
       false, false, "H.264 (High Profile) decoder"},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, "No decoder available for type 'video/x-h265'.", "",
       VFW_E_CANNOT_RENDER, "No decoder is installed for \"" + movie + "\"."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE,
       "The stream is of a different type than handled by this element.",
       "../gst/wavparse/gstwavparse.c(2338): gst_wavparse_loop (): /GstPlayBin:playbin0:\n"
       "No valid input found before end of stream",
       VFW_E_UNSUPPORTED_STREAM, "\"" + movie + "\" holds too little data to be a movie."},
      {movie, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, "Could not demultiplex stream.",
       std::string("decoders.cpp(1): TellNoSound (): /GstPlayBin:playbin0:\n") + kNoSoundDetail,
       VFW_E_UNSUPPORTED_STREAM, "\"" + movie + "\" holds no sound."},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Your GStreamer installation is missing a plug-in.", "",
       VFW_E_UNSUPPORTED_STREAM, "\"" + movie + "\" cannot be played: This appears to be a text file.", false, false,
       "application/xml decoder", "C.UTF-8", false, true},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "Could not negotiate format", "", E_FAIL,
       "\"" + movie + "\" cannot be played: Could not negotiate format."},
      {movie, 0, 0, "", "", E_FAIL, "The media framework stopped while opening \"" + movie + "\"."},
      // the path as typed, in the locale's charset, and no longer than fits
      {"\x93\xae\x89\xe6.ogg", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"\x93\xae\x89\xe6.ogg\" cannot be found.", false, false, "",
       "ja_JP.SJIS"},
      {fits, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file \"" + fits + "\" cannot be found."},
      {too_long, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Resource not found.", "",
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be found."},
      {std::string(150, 'n'), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "", "", VFW_E_CANNOT_RENDER,
       "No decoder is installed for this movie. Needed: Theora decoder.", false, false, "Theora decoder"},
      {movie, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "Your GStreamer installation is missing a plug-in.", "",
       E_OUTOFMEMORY, "There is not enough memory to play \"" + movie + "\".", false, false,
       "H.264 (High Profile) decoder", "C.UTF-8", true},
      {std::string(150, 'n'), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, "", "", E_OUTOFMEMORY,
       "There is not enough memory to play this movie.", false, false, "Theora decoder", "C.UTF-8", true},
      // a server: its HTTP status, or why it did not give one
      {refused.Url(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Not Found",
       "Not Found (404), URL: " + refused.Url() + ", Redirect to: (NULL)", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "The file \"" + refused.Url() + "\" cannot be found on its server.", true, true},
      {refused.Url(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "Forbidden", "", E_ACCESSDENIED,
       "The server cannot send \"" + refused.Url() + "\": Forbidden.", true, true},
      {refused.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.",
       "streaming stopped, reason error (-5)", VFW_E_UNSUPPORTED_STREAM,
       "The server at " + refused.Server() + " refused the connection.", true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "",
       VFW_E_UNSUPPORTED_STREAM, "The server at " + silent.Server() + " does not answer.", true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "", E_FAIL,
       "The server at " + silent.Server() + " stopped sending.", true, true},
      {silent.Url(), 0, 0, "", "", E_FAIL, "The server at " + silent.Server() + " stopped sending.", false, true},
      {silent.Url(), GST_STREAM_ERROR, GST_STREAM_ERROR_TYPE_NOT_FOUND, "Could not determine type of stream.", "",
       VFW_E_UNSUPPORTED_STREAM, "The format of \"" + silent.Url() + "\" is not one that can be played.", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Set anew for each row and allowed to overwrite, so that one row's charset does not carry
    // over to the next.
    setenv("LC_ALL", c.locale.c_str(), 1);
    // Domain 0 gives a null error, which ReadFault reads as kNone. The row then stands for a graph
    // that stopped without posting anything.
    g_autoptr(GError) error = c.domain ? g_error_new_literal(c.domain, c.code, c.message.c_str()) : nullptr;
    FailureFacts facts;
    facts.fault = ReadFault(error);
    facts.message = c.message;
    facts.detail = ReadGstDetail(c.debug);
    facts.from_source = c.from_source;
    facts.server_answered = c.answered;
    facts.missing = c.missing;
    facts.out_of_memory = c.out_of_memory;
    facts.text_lacks_decoder = c.for_text;
    // The real probe, so the answers come from the disk and the two ports. The row for
    // "/no/missing.ogg" has an empty debug text and the same error as a missing file. Only the
    // system's answer about the folder turns it into ERROR_PATH_NOT_FOUND.
    GatherSourceFacts(Source(c.path), SystemProbe(), facts);
    EXPECT_EQ(RecordFailureFacts(facts), c.hr);
    char text[MAX_ERROR_TEXT_LEN];
    // Has to follow the recording and pass the same code. With another code it would give that
    // code's fixed text instead of the words just recorded.
    AMGetErrorTextA(c.hr, text, sizeof text);
    EXPECT_EQ(text, c.text);
  }
  // Keeps the last row's locale from reaching tests that run later in this process.
  unsetenv("LC_ALL");
}

// The start of the type is not enough to tell: application/rss+xml is text, while
// application/x-id3 is not.
TEST(GstErrorsAsHresults, ADecoderAskedForTextIsToldFromOneForAMovie) {
  gst_init(nullptr, nullptr);
  // The functions of pbutils that make the missing-plugin messages need this as well as gst_init.
  gst_pb_utils_init();
  // Only stands as the sender of the messages. It is not put in a pipeline or started.
  g_autoptr(GstElement) asking = gst_element_factory_make("identity", nullptr);
  const struct {
    const char* caps;
    bool text;
  } cases[] = {
      {"application/xml", true},
      {"text/html", true},
      {"text/uri-list", true},
      {"application/rss+xml", true},
      {"video/x-h264, stream-format=byte-stream", false},
      {"audio/x-opus", false},
      {"application/x-id3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    // Both messages below are made from these caps. Neither call takes them over, so they are
    // freed once, at the end of the turn.
    g_autoptr(GstCaps) caps = gst_caps_from_string(c.caps);
    g_autoptr(GstMessage) decoder = gst_missing_decoder_message_new(asking, caps);
    EXPECT_EQ(AsksDecoderForText(decoder), c.text);
    // an encoder is not what a file needs to play
    g_autoptr(GstMessage) encoder = gst_missing_encoder_message_new(asking, caps);
    // Checked for the text types too, so the answer depends on what kind of plugin is asked for
    // and not on the type alone.
    EXPECT_FALSE(AsksDecoderForText(encoder));
  }
}

TEST(GstErrorsAsHresults, WhatGivesPlaybinNothingToReadIsSaid) {
  // The clip exists and can be read, so there is nothing to report or record.
  EXPECT_EQ(RecordSourceFailure(Source(TestClips().movie)), S_OK);
  EXPECT_EQ(RecordSourceFailure(Source("")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  char text[MAX_ERROR_TEXT_LEN];
  AMGetErrorTextA(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), text, sizeof text);
  // An empty path shares its code with a missing folder. These words show that the text recorded
  // for the reason is given, not the fixed one for the code.
  EXPECT_STREQ(text, "The path is empty.");
  const HRESULT kTooManyOpen = HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
  // The name is only for the words and no such file is needed, as the shortage is reported without
  // opening it.
  EXPECT_EQ(RecordDescriptorShortage(Source("a.ogg")), kTooManyOpen);
  AMGetErrorTextA(kTooManyOpen, text, sizeof text);
  EXPECT_STREQ(text, "Too many files are open to play \"a.ogg\": the limit on open files is too low.");
  // another code than the last failure's has the code's own text
  AMGetErrorTextA(VFW_E_UNSUPPORTED_STREAM, text, sizeof text);
  EXPECT_STREQ(text, "The file's format is not supported.");
}

// The VFW_S_ codes are in the list as well, because a graph that plays only in part also has
// something to tell the user.
TEST(GstErrorsAsHresults, EveryCodeTheGraphGivesHasATextThatFits) {
  for (HRESULT hr : {E_FAIL, E_ACCESSDENIED, E_INVALIDARG, E_OUTOFMEMORY, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES),
                     E_POINTER, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                     REGDB_E_CLASSNOTREG, VFW_E_CANNOT_RENDER, VFW_E_UNSUPPORTED_STREAM, VFW_E_WRONG_STATE,
                     VFW_S_PARTIAL_RENDER, VFW_S_VIDEO_NOT_RENDERED, VFW_S_AUDIO_NOT_RENDERED}) {
    const char* text = MediaErrorText(hr);
    // Stops here on null, since strlen below would read through it.
    ASSERT_NE(text, nullptr) << std::hex << hr;
    // Strictly less, so the closing null also fits in a caller's buffer of MAX_ERROR_TEXT_LEN
    // bytes.
    EXPECT_LT(strlen(text), static_cast<size_t>(MAX_ERROR_TEXT_LEN));
  }
  // A code without a text gives null, not an empty or general text, so a caller can tell that
  // there is none.
  EXPECT_EQ(MediaErrorText(0x12345678), nullptr);
}

}  // namespace
