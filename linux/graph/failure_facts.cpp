#include "linux/graph/failure_facts.h"

#include <errno.h>
#include <sys/stat.h>

#include <gst/gst.h>

namespace {

// Whether the folder that `path` names its file in is missing; a path
// without one names a file in the current folder, which is there.
bool FolderMissing(const std::string& path, const FailureProbe& probe) {
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  return !folder.empty() && !probe.IsFolder(folder);
}

}  // namespace

bool SystemProbe::IsFolder(const std::string& path) const {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int SystemProbe::PathError(const std::string& path) const {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? 0 : errno;
}

ServerReach SystemProbe::Reach(const std::string& uri) const { return ReachServer(uri); }

void GatherSourceFacts(const Source& source, const FailureProbe& probe, FailureFacts& facts) {
  facts.kind = source.kind();
  facts.text = source.shown();
  facts.server = source.server();
  if (facts.kind == SourceKind::kFile && (facts.fault == Fault::kNotFound || facts.fault == Fault::kNoAccess)) {
    facts.folder_missing = FolderMissing(facts.text, probe);
    facts.is_folder = facts.fault == Fault::kNoAccess && probe.IsFolder(facts.text);
  }
  if (NeedsServerReach(facts)) facts.reach = probe.Reach(source.uri());
}

// GStreamer's file source opens the path that gst_filename_to_uri makes of
// the text, with "." and ".." taken out; those are what is looked up here.
// A name that only looks like a URI needs GStreamer's registry to tell.
bool GatherMissingPathFacts(const std::string& text, const FailureProbe& probe, FailureFacts& facts) {
  if (text.empty()) {
    facts = {};
    facts.kind = SourceKind::kNoPath;
    return true;
  }
  if (gst_uri_is_valid(text.c_str())) return false;
  g_autofree gchar* uri = gst_filename_to_uri(text.c_str(), nullptr);
  g_autofree gchar* opened = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  if (!opened) return false;
  int error = probe.PathError(opened);
  if (error != ENOENT && error != ENOTDIR) return false;
  facts = {};
  facts.kind = SourceKind::kFile;
  facts.text = text;
  // the file source's own account: a missing file is not found, any other
  // failure to open it is the system's reason
  if (error == ENOENT) {
    facts.fault = Fault::kNotFound;
  } else {
    facts.fault = Fault::kNoAccess;
    facts.detail = {GstDetail::kSystem, g_strerror(error)};
  }
  facts.folder_missing = FolderMissing(text, probe);
  return true;
}
