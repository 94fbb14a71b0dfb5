#include "linux/common/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Far more than any hand-written configuration; a larger "file" is not
// one (a sparse file, a log), and a library would take long to read it.
constexpr off_t kConfigFileBytes = 1 << 20;

// /dev/null's device numbers on Linux: the usual way to empty a
// configuration file, which reads as empty at once.
constexpr unsigned kNullMajor = 1, kNullMinor = 3;

bool IsNullDevice(const struct stat& info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == kNullMajor && minor(info.st_rdev) == kNullMinor;
}

}  // namespace

// Opened without waiting (O_NONBLOCK returns at once for a FIFO without a
// writer, and O_NOCTTY keeps a terminal from becoming ours), then judged by
// what the descriptor is, so that the file judged is the file read.
ConfigFile LookAtConfigFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ConfigFile::kAbsent;
  struct stat info;
  ConfigFile kind = ConfigFile::kHangs;
  if (fstat(fd, &info) == 0 && ((S_ISREG(info.st_mode) && info.st_size <= kConfigFileBytes) || IsNullDevice(info)))
    kind = ConfigFile::kReadable;
  if (kind == ConfigFile::kReadable && text && S_ISREG(info.st_mode)) {
    text->clear();
    char buffer[4096];
    ssize_t got;
    while (text->size() < size_t(kConfigFileBytes) && (got = read(fd, buffer, sizeof buffer)) > 0)
      text->append(buffer, size_t(got));
  }
  close(fd);
  return kind;
}
