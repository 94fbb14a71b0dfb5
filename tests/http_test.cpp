// The built player given http:// URLs, served by a small server of the
// test's own on 127.0.0.1: a clip served whole plays; a server that stalls,
// drops the connection, refuses it or has no such file ends the run in
// bounded time, and a failure to render says which it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/sound_server.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How the server answers every request.
enum class Serving {
  kWhole,        // the clip, or the range of it asked for
  kNoRanges,     // the clip from its start, whatever is asked, offering no ranges
  kNotFound,     // 404
  kStall,        // the headers, then nothing
  kCut,          // the headers and the clip's first bytes, then the server goes away
  kDrop,         // the clip at twice its pace; the server goes away mid-play
  kStallMidway,  // the same, but it only stops sending and keeps the connection
  kStatus,       // the status line it is given, and nothing more
};

// A server on 127.0.0.1, on a port the system picks, started by the
// constructor and stopped, every connection closed, by the destructor.
class HttpServer {
 public:
  // `drop_at`: for kDrop and kStallMidway, how long after the first request
  // the server stops sending.
  HttpServer(Serving serving, std::string clip, milliseconds drop_at = milliseconds(0))
      : serving_(serving), clip_(std::move(clip)), drop_at_(drop_at) {
    Listen();
  }
  // Answers every request with `status` ("401 Unauthorized").
  explicit HttpServer(std::string status) : serving_(Serving::kStatus), status_(std::move(status)) { Listen(); }

  ~HttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    GoAway();
    acceptor_.join();
    for (std::thread& answer : answers_) answer.join();
    close(listener_);
  }

  std::string Url() const { return "http://" + Name() + "/movie.ogg"; }
  // The same, naming a user and a password.
  std::string Url(const std::string& user) const { return "http://" + user + "@" + Name() + "/movie.ogg"; }
  // The server as the player names it.
  std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The clip's own pace doubled: the test clips last a minute.
  static constexpr double kClipSeconds = 60;
  // Sent at once, before the pace applies: the clip's headers and more.
  static constexpr size_t kHeadStart = 32 * 1024;
  // kCut's share of the clip: less than the player needs to start.
  static constexpr size_t kCutBytes = 1000;
  // How often the acceptor looks whether the server is going away.
  static constexpr int kAcceptPollMs = 50;

  void Accept() {
    for (;;) {
      pollfd ready = {listener_, POLLIN, 0};
      int polled = poll(&ready, 1, kAcceptPollMs);
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return;
      if (polled != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      open_.insert(fd);
      answers_.emplace_back([this, fd] {
        Answer(fd);
        std::lock_guard<std::mutex> done(mutex_);
        open_.erase(fd);
        close(fd);
      });
    }
  }

  // Closes the listener's door and every connection, as a server that
  // crashed: a new connection is refused.
  void GoAway() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;
    gone_ = true;
    shutdown(listener_, SHUT_RDWR);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }

  // Waits until the server stops, or until `until` when given; true when it
  // stops.
  bool WaitForStop(std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto stopped = [this] { return stopping_ || gone_; };
    if (!until) {
      changed_.wait(lock, stopped);
      return true;
    }
    return changed_.wait_until(lock, *until, stopped);
  }

  bool Send(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += sent;
    }
    return true;
  }

  // The request's first byte of the range asked for; 0 for the whole.
  static size_t RangeStart(const std::string& request) {
    size_t at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
  }

  void Answer(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, got);
    }
    Clock::time_point drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_request_) first_request_ = Clock::now();
      drop = *first_request_ + drop_at_;
    }
    bool paced = serving_ == Serving::kDrop || serving_ == Serving::kStallMidway;
    if (serving_ == Serving::kNotFound || serving_ == Serving::kStatus) {
      std::string status = serving_ == Serving::kStatus ? status_ : "404 Not Found";
      Send(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (paced && Clock::now() >= drop) {
      // after it stopped sending, it takes connections and says nothing
      WaitForStop();
      return;
    }
    size_t start = serving_ == Serving::kWhole ? std::min(RangeStart(request), clip_.size()) : 0;
    if (serving_ == Serving::kNoRanges) {
      // as a plain static file server answers: no Accept-Ranges, and a
      // range asked for is the whole file
      Send(fd, "HTTP/1.0 200 OK\r\nContent-Type: video/x-matroska\r\nContent-Length: " + std::to_string(clip_.size()) +
                   "\r\n\r\n" + clip_);
      return;
    }
    std::string headers = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    headers += "Content-Type: application/ogg\r\nContent-Length: " + std::to_string(clip_.size() - start) + "\r\n";
    if (start > 0)
      headers += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(clip_.size() - 1) + "/" +
                 std::to_string(clip_.size()) + "\r\n";
    // a paced clip is a stream, to be read from its start only
    headers += paced ? "Accept-Ranges: none\r\n" : "Accept-Ranges: bytes\r\n";
    if (!Send(fd, headers + "Connection: close\r\n\r\n")) return;
    switch (serving_) {
      case Serving::kWhole:
        Send(fd, clip_.substr(start));
        return;
      case Serving::kStall:
        WaitForStop();
        return;
      case Serving::kCut:
        Send(fd, clip_.substr(0, kCutBytes));
        GoAway();
        return;
      default:
        break;
    }
    Clock::time_point began = Clock::now();
    const double bytes_per_second = 2 * clip_.size() / kClipSeconds;
    for (size_t sent = 0; sent < clip_.size();) {
      double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      size_t allowed = std::min(clip_.size(), kHeadStart + static_cast<size_t>(seconds * bytes_per_second));
      if (allowed > sent) {
        if (!Send(fd, clip_.substr(sent, allowed - sent))) return;
        sent = allowed;
      }
      if (WaitForStop(std::min(drop, Clock::now() + milliseconds(20)))) return;
      if (Clock::now() < drop) continue;
      if (serving_ == Serving::kDrop) {
        GoAway();
      } else {
        WaitForStop();
      }
      return;
    }
  }

  const Serving serving_;
  const std::string clip_ = {};
  const milliseconds drop_at_{0};
  const std::string status_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // the test is over
  bool gone_ = false;      // the listener and every connection are closed
  std::optional<Clock::time_point> first_request_;
  std::set<int> open_;
  std::vector<std::thread> answers_;
};

// The environment names no proxy, so that 127.0.0.1 is reached directly.
const std::map<std::string, std::string> kNoProxy = {{"http_proxy", ""},  {"https_proxy", ""}, {"HTTP_PROXY", ""},
                                                     {"HTTPS_PROXY", ""}, {"all_proxy", ""},   {"ALL_PROXY", ""},
                                                     {"no_proxy", ""}};

// `url` played with no display: it plays for `plays` at least, and ends
// within `within` after, showing `shown` if anything.
void CheckUrl(const std::string& url, std::optional<Shown> shown, milliseconds plays, milliseconds within) {
  Case c = {{url}, 0, shown, plays, kLinux, kNoProxy};
  c.within = within;
  Check(Target::kNone, c);
}

TEST(Http, AClipServedWholePlaysToItsEnd) {
  HttpServer server(Serving::kWhole, ReadAll(TestClips().movie));
  CheckUrl(server.Url(), std::nullopt, milliseconds(1800), milliseconds(8000));
}

// Each is shown, once, in words that say what the server did.
TEST(Http, AServerThatCannotGiveTheClipIsShownForWhatItDid) {
  const std::string clip = ReadAll(TestClips().long_movie);
  HttpServer not_found(Serving::kNotFound, clip), stall(Serving::kStall, clip), cut(Serving::kCut, clip);
  const std::string nobody = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string refused = "http://" + nobody + "/movie.ogg";
  const struct {
    std::string url;
    std::string dialog;
    milliseconds at_most;  // how long it may take to tell
  } cases[] = {
      {not_found.Url(), "The file \"" + not_found.Url() + "\" cannot be found on its server.\n", milliseconds(5000)},
      {refused, "The server at " + nobody + " refused the connection.\n", milliseconds(5000)},
      {"rtsp://" + nobody + "/m", "The server at " + nobody + " refused the connection.\n", milliseconds(5000)},
      // the player's own bound on a server's silence, tried twice
      {stall.Url(), "The server at " + stall.Name() + " stopped sending.\n", milliseconds(12000)},
      {cut.Url(), "The server at " + cut.Name() + " stopped sending.\n", milliseconds(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CheckUrl(c.url, Shown{c.dialog}, milliseconds(0), c.at_most);
  }
}

// The user's name and password and the query (a token, say) are the
// user's secrets: the dialog shows the URL without them, whatever the
// server did, a password that holds a raw '@' too, and nothing else the
// player writes holds them but the file line, which echoes the argument as
// given.
TEST(Http, TheUserPartAndQueryOfTheUrlAreNeverShown) {
  HttpServer unauthorized("401 Unauthorized"), forbidden("403 Forbidden"), not_found("404 Not Found"),
      failing("500 Internal Server Error"), redirect("302 Found"), text(Serving::kWhole, "Not a movie at all.\n");
  const struct {
    const HttpServer& server;
    std::string dialog;  // around the URL as shown
    std::string after;
  } cases[] = {
      {unauthorized, "The server cannot send \"", "\": Unauthorized.\n"},
      {forbidden, "The server cannot send \"", "\": Forbidden.\n"},
      {not_found, "The file \"", "\" cannot be found on its server.\n"},
      {failing, "The server cannot send \"", "\": Internal Server Error.\n"},
      {redirect, "The server cannot send \"", "\": Found.\n"},
      {text, "The format of \"", "\" is not one that can be played.\n"},
  };
  for (const auto& c : cases) {
    for (const char* user : {"alice:secret", "alice:S3c@secret"}) {
      const std::string url = c.server.Url(user) + "?token=secret#secret";
      SCOPED_TRACE(url);
      Case row = {{url}, 0, Shown{c.dialog + c.server.Url() + c.after}, {}, kLinux, kNoProxy};
      row.within = milliseconds(5000);
      PlayerRun run = Check(Target::kNone, row);
      std::string err = run.result.err;
      err.erase(0, err.find(FileLine(url)) + FileLine(url).size());
      EXPECT_EQ(err.find("secret"), std::string::npos) << run.result.err;
      EXPECT_EQ(err.find("alice"), std::string::npos) << run.result.err;
    }
  }
  // nor is the rest of such a password taken for the host
  const std::string refused = "http://alice:S3c@secret@127.0.0.1:1/movie.ogg";
  Check(Target::kNone,
        {{refused}, 0, Shown{"The server at 127.0.0.1:1 refused the connection.\n"}, {}, kLinux, kNoProxy});
}

// A seek the server cannot take is refused, and the movie plays on to its
// end: the source would otherwise fail the stream and end the run.
TEST(Http, ASeekTheServerCannotTakeIsRefusedAndTheMoviePlaysOn) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  // Matroska, which is read from its start to its end, as the stream comes;
  // an Ogg file is looked at at its end first, which such a server cannot
  // give at all
  std::string clip = TestClips().folder + "/no ranges.mkv";
  // 8 s, so that a step of 5 s from the start is within it
  ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=8", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=8", "-c:v", "libvpx", "-c:a", "libvorbis", clip})
                .status,
            0);
  HttpServer server(Serving::kNoRanges, ReadAll(clip));
  Case c = {{server.Url()}, 0, std::nullopt, milliseconds(7800), kLinux, kNoProxy};
  c.video = true;
  // from the key: the whole clip, and its end
  c.within = milliseconds(15000);
  Act seek = [](const Running& now) {
    if (now.video_windows.empty()) return false;
    PressKey(now.display, now.video_windows.front(), "Right");
    return true;
  };
  PlayerRun run = Check(Target::kX, c, seek);
  EXPECT_TRUE(run.acted);
}

// A failure while playing ends the wait, with no dialog, as any other
// does; the clip would play for a minute.
TEST(Http, AServerThatStopsMidPlayEndsTheRunSoon) {
  const milliseconds drop_at = Bound(milliseconds(3000));
  for (Serving serving : {Serving::kDrop, Serving::kStallMidway}) {
    bool drops = serving == Serving::kDrop;
    SCOPED_TRACE(drops ? "dropped" : "stalled");
    HttpServer server(serving, ReadAll(TestClips().long_movie), drop_at);
    // what came before plays out; then a silence is given its bound twice
    CheckUrl(server.Url(), std::nullopt, drop_at, milliseconds(drops ? 15000 : 25000));
  }
}

}  // namespace
