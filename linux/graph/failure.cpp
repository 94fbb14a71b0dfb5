#include "linux/graph/failure.h"

namespace {

bool IsResourceFault(Fault fault) {
  return fault == Fault::kNotFound || fault == Fault::kNoAccess || fault == Fault::kOtherResource;
}

FailureReason ServerReason(const FailureFacts& facts) {
  if (facts.server_answered) return FailureReason::kServerStoppedSending;
  switch (facts.reach) {
    case ServerReach::kRefuses:
      return FailureReason::kServerRefuses;
    case ServerReach::kUnknown:
      return FailureReason::kServerUnknown;
    case ServerReach::kUnreachable:
      return FailureReason::kServerUnreachable;
    case ServerReach::kSilent:
    case ServerReach::kAnswers:
      break;
  }
  return FailureReason::kServerSilent;
}

bool IsReachReason(FailureReason reason) {
  return reason == FailureReason::kServerRefuses || reason == FailureReason::kServerUnknown ||
         reason == FailureReason::kServerUnreachable || reason == FailureReason::kServerSilent;
}

}  // namespace

FailureReason ReasonFor(const FailureFacts& facts) {
  if (facts.descriptors_short) return FailureReason::kTooManyOpenFiles;
  if (facts.memory_short) return FailureReason::kOutOfMemory;
  switch (facts.kind) {
    case SourceKind::kNoPath:
      return facts.text.empty() ? FailureReason::kEmptyPath : FailureReason::kPathNotFound;
    case SourceKind::kSilent:
      return FailureReason::kNoData;
    case SourceKind::kUnreadable:
      return FailureReason::kCannotOpen;
    default:
      break;
  }
  bool server = facts.kind == SourceKind::kServer;
  Fault fault = facts.fault;
  if (fault == Fault::kNone) return server ? ServerReason(facts) : FailureReason::kFrameworkStopped;
  if (server && facts.from_source) {
    // an HTTP status, worded by the server; any other failure of the
    // source's, and any before the server answered (RTSP's source fails to
    // open the resource when it cannot connect), is one of the connection
    if (!IsResourceFault(fault) || !facts.server_answered) return ServerReason(facts);
    return fault == Fault::kNotFound ? FailureReason::kNotOnServer : FailureReason::kServerCannotSend;
  }
  // Windows tells a missing folder from a missing file
  bool file = facts.kind == SourceKind::kFile;
  if (file && (fault == Fault::kNotFound || fault == Fault::kNoAccess) && facts.folder_missing)
    return FailureReason::kFolderMissing;
  switch (fault) {
    case Fault::kNotFound:
      return FailureReason::kFileMissing;
    case Fault::kNoAccess:
      return file && facts.is_folder ? FailureReason::kIsFolder : FailureReason::kUnreadable;
    case Fault::kMissingPlugin:
    case Fault::kCodecNotFound:
      // what GStreamer tells as a missing decoder
      if (facts.text_lacks_decoder) return FailureReason::kTextFile;
      return facts.out_of_memory ? FailureReason::kOutOfMemory : FailureReason::kNoDecoder;
    case Fault::kTypeNotFound:
      // typefinding says how much it was given only in its details
      if (facts.detail.kind == GstDetail::kEmptyStream) return FailureReason::kNoData;
      if (facts.detail.kind == GstDetail::kShortStream) return FailureReason::kTooLittleData;
      return FailureReason::kUnknownFormat;
    case Fault::kStreamFailed:
      return FailureReason::kBadData;
    default:
      // a demuxer's header cut short, or a header with nothing after it
      if (facts.detail.kind == GstDetail::kShortStream) return FailureReason::kTooLittleData;
      if (facts.detail.kind == GstDetail::kNoSound) return FailureReason::kNoSound;
      return FailureReason::kCannotPlay;
  }
}

bool NeedsServerReach(const FailureFacts& facts) {
  return facts.kind == SourceKind::kServer && IsReachReason(ReasonFor(facts));
}
