#include "linux/graph/source.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"

namespace {

// A listening Unix socket in the clips' folder, gone with the object.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
  }
  ~SocketFile() {
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
};

// What is not a plain file or a folder may never give a byte, and a read
// that waits for one cannot be stopped: it is opened here, and given a
// few seconds.
TEST(Source, EachKindOfPathIsReadTheWayThatEndsInTime) {
  const Clips& clips = TestClips();
  gst_init(nullptr, nullptr);
  SocketFile socket_file(clips.folder + "/socket");
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);  // nobody writes to it
  ASSERT_GE(terminal, 0);
  grantpt(terminal);
  unlockpt(terminal);
  const std::string pts = ptsname(terminal);
  mkfifo((clips.folder + "/silent fifo").c_str(), 0600);
  const struct {
    std::string text;
    SourceKind kind;
  } cases[] = {
      {clips.movie, SourceKind::kFile},
      {clips.folder, SourceKind::kFile},  // GStreamer says what a folder is
      {clips.folder + "/missing.ogg", SourceKind::kFile},
      {"", SourceKind::kNoPath},
      {"file://" + clips.movie, SourceKind::kUri},
      {"http://127.0.0.1:9/movie.ogg", SourceKind::kServer},
      {"/dev/zero", SourceKind::kStream},
      {"/dev/null", SourceKind::kStream},  // its end comes at once
      {"/proc/self/status", SourceKind::kStream},
      {clips.folder + "/socket", SourceKind::kUnreadable},
      {pts, SourceKind::kSilent},
      {clips.folder + "/silent fifo", SourceKind::kSilent},
      {"file://" + clips.folder + "/silent%20fifo", SourceKind::kSilent},
      {"file://" + pts, SourceKind::kSilent},
      {"file:///dev/zero", SourceKind::kStream},
      {"file://" + clips.folder + "/socket", SourceKind::kUnreadable},
  };
  for (const auto& c : cases) {
    Source source(c.text);
    EXPECT_EQ(source.kind(), c.kind) << c.text;
    EXPECT_EQ(source.uri().empty(),
              c.kind == SourceKind::kNoPath || c.kind == SourceKind::kSilent || c.kind == SourceKind::kUnreadable)
        << c.text;
    if (c.kind == SourceKind::kStream) {
      EXPECT_EQ(source.uri().rfind("fd://", 0), 0u) << c.text;
    }
  }
  close(terminal);
}

// What is shown and logged of what the user typed: of a URL never its user,
// password, query or fragment, the host taken at the authority's last '@'.
TEST(UrlAsShown, IsTheSchemeHostAndPathAlone) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/a.ogg", "http://127.0.0.1:8080/a.ogg"},
      {"http://alice:S3c@ret@127.0.0.1:1/movie.mp4", "http://127.0.0.1:1/movie.mp4"},
      {"https://user:se:cr@et@example.org/a.ogg?x=@:y", "https://example.org/a.ogg"},
      {"https://cdn.example.org/movie.mp4?token=s3cret&x=1", "https://cdn.example.org/movie.mp4"},
      {"http://:secret@example.org", "http://example.org"},
      {"http://user@example.org/a.ogg", "http://example.org/a.ogg"},
      {"rtsp://user:secret@example.org:554/live#a:b@c", "rtsp://example.org:554/live"},
      {"http://example.org?q=a:b@c", "http://example.org"},
      {"http://example.org#t=10", "http://example.org"},
      {"http://example.org/a:b@c.ogg", "http://example.org/a:b@c.ogg"},
      {"http://u:p@[::1]:8080/a.ogg?k=v", "http://[::1]:8080/a.ogg"},
      {"file:///movies/a%20b.mp4?x#y", "file:///movies/a%20b.mp4"},
      {"/movies/user:secret@home.ogg", "/movies/user:secret@home.ogg"},
      {"/movies/what?.ogg", "/movies/what?.ogg"},
      {"my movies/a://b?c.ogg", "my movies/a://b?c.ogg"},
      {"user:secret@home.ogg", "user:secret@home.ogg"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlAsShown(c.text), c.shown) << c.text;
  gst_init(nullptr, nullptr);
  Source source("http://alice:S3c@ret@127.0.0.1:9/movie.ogg?token=s3cret");
  EXPECT_EQ(source.shown(), "http://127.0.0.1:9/movie.ogg");
  EXPECT_EQ(source.server(), "127.0.0.1:9");
  EXPECT_EQ(source.uri(), "http://alice:S3c%40ret@127.0.0.1:9/movie.ogg?token=s3cret");  // read from that host
  EXPECT_EQ(source.text(), "http://alice:S3c@ret@127.0.0.1:9/movie.ogg?token=s3cret");
}

// The name a window's title, a mixer and the desktop's media controls show
// for what the user typed: in UTF-8 whatever the locale's charset.
TEST(DisplayName, IsTheLastPartOfAPathOrUrl) {
  const struct {
    const char* locale;
    std::string text;
    std::string name;
  } cases[] = {
      {"C.UTF-8", "/movies/Big Trip.mp4", "Big Trip.mp4"},
      {"C.UTF-8", "clip.ogg", "clip.ogg"},
      {"C.UTF-8", "movies/", "movies"},
      {"C.UTF-8", "file:///movies/Big%20Trip.mp4", "Big Trip.mp4"},
      {"C.UTF-8", "http://127.0.0.1:8080/a/b%C3%A9.webm?x=1", "b\xc3\xa9.webm"},
      {"C.UTF-8", "http://example.org/", "example.org"},
      {"C.UTF-8", "", ""},
      {"ja_JP.SJIS", "/\x93\xae\x89\xe6.mp4", "\xe5\x8b\x95\xe7\x94\xbb.mp4"},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(DisplayName(c.text), c.name) << c.text;
  }
  unsetenv("LC_ALL");
}

}  // namespace
