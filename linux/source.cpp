#include "linux/source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>

namespace {

// Opening a FIFO waits for a writer, and reading one waits for its data:
// both may never come. So it is opened without waiting, and given this long
// for a first byte or its writer's end.
constexpr int kFirstByteMs = 3000;

bool IsUri(const std::string& text) {
  if (!gst_uri_is_valid(text.c_str())) return false;
  gchar* protocol = gst_uri_get_protocol(text.c_str());
  bool known = gst_uri_protocol_is_supported(GST_URI_SRC, protocol);
  g_free(protocol);
  return known;
}

bool IsFifo(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A descriptor that has data or its writer's end to read; -1 when there is
// none in time.
int OpenWhenReadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, kFirstByteMs) != 1) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Source::Source(const std::string& text) {
  if (text.empty()) return;
  if (IsUri(text)) {
    kind_ = SourceKind::kUri;
    uri_ = text;
  } else if (IsFifo(text)) {
    fd_ = OpenWhenReadable(text);
    kind_ = fd_ >= 0 ? SourceKind::kStream : SourceKind::kSilent;
    if (fd_ >= 0) uri_ = "fd://" + std::to_string(fd_);
  } else if (gchar* uri = gst_filename_to_uri(text.c_str(), nullptr)) {
    kind_ = SourceKind::kFile;
    uri_ = uri;
    g_free(uri);
  }
}

Source::~Source() {
  if (fd_ >= 0) close(fd_);
}
