// What the filter graph asks the system when a render fails, for the
// failure's facts: the words are chosen from those facts alone.
#pragma once

#include <string>

#include "linux/graph/failure.h"
#include "linux/graph/source.h"

// The system's answers about a path or a server; tests give their own.
class FailureProbe {
 public:
  virtual ~FailureProbe() = default;
  // Whether `path` names a folder that is there.
  virtual bool IsFolder(const std::string& path) const = 0;
  // The errno that looking `path` up gives, 0 when it is there.
  virtual int PathError(const std::string& path) const = 0;
  // How the server of the server URL `uri` takes a new connection; kSilent
  // when it does not within ReachServer's bound.
  virtual ServerReach Reach(const std::string& uri) const = 0;
};

// The answers of this machine: stat, and ReachServer.
class SystemProbe final : public FailureProbe {
 public:
  bool IsFolder(const std::string& path) const override;
  int PathError(const std::string& path) const override;
  ServerReach Reach(const std::string& uri) const override;
};

// Adds to `facts`, which hold what the bus said, what `source` is and what
// `probe` answers, asking it only what the reason turns on: a server is
// connected to only when it sent nothing that says why it failed.
void GatherSourceFacts(const Source& source, const FailureProbe& probe, FailureFacts& facts);

// Before GStreamer has started: true, with `facts` filled in, when `text` is
// empty or a local path that cannot be opened because it is not there; the
// facts are those GStreamer's file source would give. False for anything
// GStreamer is to read or to judge.
bool GatherMissingPathFacts(const std::string& text, const FailureProbe& probe, FailureFacts& facts);
