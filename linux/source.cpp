#include "linux/source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gst/gst.h>

namespace {

// Opening a FIFO waits for a writer, and reading one, a terminal or some
// files under /proc waits for data: either may never come, and a thread
// blocked in read() cannot be stopped, so tearing the pipeline down would
// wait for it too. So such a file is opened here without waiting, given
// this long for a first byte or its end, and read by a source that polls.
constexpr int kFirstByteMs = 3000;

// statfs's f_type of the kernel's own file systems, whose files look
// regular but are made as they are read.
constexpr long kProcMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

bool IsUri(const std::string& text) {
  if (!gst_uri_is_valid(text.c_str())) return false;
  gchar* protocol = gst_uri_get_protocol(text.c_str());
  bool known = gst_uri_protocol_is_supported(GST_URI_SRC, protocol);
  g_free(protocol);
  return known;
}

// Whether `path` is to be read as a stream rather than by GStreamer's file
// source: anything but a plain file or a folder. What does not exist is
// GStreamer's to report.
bool IsStream(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return true;
  struct statfs system;
  return statfs(path.c_str(), &system) == 0 && (system.f_type == kProcMagic || system.f_type == kSysfsMagic);
}

}  // namespace

// A terminal is opened without becoming the process's controlling one.
void Source::OpenStream(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    kind_ = SourceKind::kUnreadable;
    return;
  }
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, kFirstByteMs) != 1) {
    close(fd);
    kind_ = SourceKind::kSilent;
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  kind_ = SourceKind::kStream;
  uri_ = "fd://" + std::to_string(fd);
}

Source::Source(const std::string& text) {
  if (text.empty()) return;
  if (IsUri(text)) {
    kind_ = SourceKind::kUri;
    uri_ = text;
  } else if (IsStream(text)) {
    OpenStream(text);
  } else if (gchar* uri = gst_filename_to_uri(text.c_str(), nullptr)) {
    kind_ = SourceKind::kFile;
    uri_ = uri;
    g_free(uri);
  }
}

Source::~Source() {
  if (fd_ >= 0) close(fd_);
}
