// Faults while the built player plays: the file deleted or cut short under
// it, the X server gone, many players on one display. Each run ends, in
// bounded time, with the status it should. (The video window closed by the
// user is an end-to-end case.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Copy(const std::string& clip, const std::string& name) {
  std::string path = TestFolder() + "/" + name;
  fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
  return path;
}

// Whether the process has `path` open.
bool HasOpen(int pid, const std::string& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (fs::read_symlink(fd.path(), error) == path) return true;
  return false;
}

// Does `fault` to `path` once the player has had it open for a second.
Act WhenOpen(const std::string& path, void (*fault)(const std::string& path)) {
  std::optional<milliseconds> opened;
  return [path, fault, opened](const Running& running) mutable {
    if (!opened) {
      if (HasOpen(running.pid, path)) opened = running.elapsed;
      return false;
    }
    if (running.elapsed - *opened < milliseconds(1000)) return false;
    fault(path);
    return true;
  };
}

class Faults : public TargetTest {};

// A file unlinked while open is still read to its end. One cut short ends
// early: with no dialog when it was playing, with one when it was still
// being opened (a slow machine takes longer than the second given here).
TEST_P(Faults, TheFileDeletedOrCutShortWhilePlaying) {
  const struct {
    const char* name;
    std::string clip;
    void (*fault)(const std::string& path);
    milliseconds plays;
    Leeway leeway;
  } faults[] = {
      {"deleted.ogg", TestClips().movie, [](const std::string& path) { unlink(path.c_str()); }, milliseconds(1800),
       Leeway::kNone},
      {"cut.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 20000); },
       milliseconds(0), Leeway::kDialogOrNot},
      {"emptied.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 0); },
       milliseconds(0), Leeway::kDialogOrNot},
  };
  for (const auto& fault : faults) {
    std::string path = Copy(fault.clip, fault.name);
    Case c = {{path}, 0, {}, fault.plays};
    c.leeway = fault.leeway;
    PlayerRun run = Check(GetParam(), c, WhenOpen(path, fault.fault));
    EXPECT_TRUE(run.acted) << fault.name << " was not opened";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Faults, testing::ValuesIn(LinuxTargets()), TargetParamName);

// The X server going away ends the run as closing the window or the dialog
// does: at once, with status 0, without a crash.
TEST(FaultsOnX, TheXServerGoingAwayEndsTheRun) {
  const struct {
    std::string arg;
    bool dialog;         // the window that shows first: the video's or a dialog
    milliseconds after;  // and how long after that the server goes
  } cases[] = {
      {TestClips().long_movie, false, milliseconds(1000)},
      // before the dialog is closed with Return
      {TestClips().folder + "/missing.ogg", true, milliseconds(0)},
  };
  for (const auto& fault : cases) {
    PrivateXServer server;  // to be taken away under the player
    if (server.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    Act kill = [&](const Running& running) {
      bool shown = fault.dialog ? !FindWindows(running.display, kDialogTitle).empty() : !running.video_windows.empty();
      if (running.elapsed < fault.after || !shown) return false;
      server.Kill();
      return true;
    };
    Case c = {{fault.arg}, 0, {}, {}, kLinux, {{"DISPLAY", server.display()}}};
    c.leeway = Leeway::kTheirWordsAfter;
    c.within = milliseconds(15000);
    PlayerRun run = Check(Target::kX, c, kill);
    EXPECT_TRUE(run.acted) << fault.arg << ": no " << (fault.dialog ? "dialog" : "video window");
  }
}

// X's core request that asks for an extension by name, and the one that
// maps a window.
constexpr uint8_t kQueryExtension = 98;
constexpr uint8_t kMapWindow = 8;

// Whether a connection is cut before the request with this opcode (and,
// for QueryExtension, this extension's name).
using CutBefore = std::function<bool(uint8_t opcode, const std::string& extension)>;

// An X display on 127.0.0.1 that passes each connection on to a private
// Xvfb, and cuts it, as a server gone would, just before the first request
// that `cut` names: the connection lost at a chosen point of a client's
// start rather than at a moment that a busy machine moves.
class CuttingXProxy {
 public:
  CuttingXProxy(const std::string& server_display, CutBefore cut)
      : server_("/tmp/.X11-unix/X" + server_display.substr(1)), cut_(std::move(cut)) {
    for (int number = 280; number < 380 && display_.empty(); ++number) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0) {
        listener_ = fd;
        display_ = "127.0.0.1:" + std::to_string(number);
      } else {
        close(fd);
      }
    }
    if (listener_ >= 0) accepting_ = std::thread([this] { Accept(); });
  }
  ~CuttingXProxy() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (std::thread& relay : relays_) relay.join();
    if (listener_ >= 0) close(listener_);
  }
  CuttingXProxy(const CuttingXProxy&) = delete;
  CuttingXProxy& operator=(const CuttingXProxy&) = delete;
  const std::string& display() const { return display_; }
  bool cut() const { return cut_made_; }

 private:
  // How often the threads look whether the proxy is being ended.
  static constexpr int kStopLookMs = 50;

  void Accept() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      if (poll(&ready, 1, kStopLookMs) != 1) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }

  // The length of the client's setup, or of the request at the start of
  // `bytes`; 0 while too little of it has come.
  static size_t Whole(const std::string& bytes, bool setup, bool little) {
    auto u16 = [&](size_t at) {
      auto b = [&](size_t i) { return size_t(uint8_t(bytes[at + i])); };
      return little ? b(0) | b(1) << 8 : b(0) << 8 | b(1);
    };
    auto pad = [](size_t n) { return (n + 3) & ~size_t(3); };
    if (bytes.size() < (setup ? 12 : 4)) return 0;
    size_t length = setup ? 12 + pad(u16(6)) + pad(u16(8)) : u16(2) * 4;
    if (!setup && length == 0) {  // a big request: its length follows
      if (bytes.size() < 8) return 0;
      length = (little ? u16(4) | u16(6) << 16 : u16(4) << 16 | u16(6)) * 4;
    }
    return bytes.size() >= length ? length : 0;
  }

  void Relay(int client) {
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    server_.copy(address.sun_path, sizeof address.sun_path - 1);
    bool open = connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string from_client;
    bool setup = true, little = true;
    while (open && !stop_) {
      pollfd ends[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(ends, 2, kStopLookMs) <= 0) continue;
      char buffer[65536];
      if (ends[1].revents) {
        ssize_t got = read(server, buffer, sizeof buffer);
        open = got > 0 && write(client, buffer, size_t(got)) == got;
      }
      if (!open || !ends[0].revents) continue;
      ssize_t got = read(client, buffer, sizeof buffer);
      open = got > 0;
      if (open) from_client.append(buffer, size_t(got));
      if (setup && !from_client.empty()) little = from_client[0] == 'l';
      while (open) {
        size_t length = Whole(from_client, setup, little);
        if (length == 0) break;
        if (!setup) {
          uint8_t opcode = uint8_t(from_client[0]);
          std::string extension;
          if (opcode == kQueryExtension && length >= 8)
            extension = from_client.substr(8, std::min(size_t(uint8_t(from_client[4])), length - 8));
          if (cut_(opcode, extension)) {
            cut_made_ = true;
            open = false;
            break;
          }
        }
        open = write(server, from_client.data(), length) == ssize_t(length);
        from_client.erase(0, length);
        setup = false;
      }
    }
    close(server);
    close(client);
  }

  std::string server_;
  CutBefore cut_;
  int listener_ = -1;
  std::string display_;
  std::atomic<bool> stop_{false}, cut_made_{false};
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

// The connection of a dialog's toolkit lost at each stage of its start (its
// first request, the screens, the sync extension and OpenGL asked for, the
// dialog mapped) ends the run as the dialog's closing does: status 0, no
// crash.
TEST(FaultsOnX, TheXConnectionLostAsADialogStartsEndsTheRun) {
  const struct {
    const char* stage;
    CutBefore cut;
  } stages[] = {
      {"its first request", [](uint8_t, const std::string&) { return true; }},
      {"RandR asked for", [](uint8_t, const std::string& extension) { return extension == "RANDR"; }},
      {"SYNC asked for", [](uint8_t, const std::string& extension) { return extension == "SYNC"; }},
      // where the dialog's toolkit no longer asks for OpenGL, the first
      // request it makes after
      {"GLX asked for, else the dialog mapped",
       [](uint8_t opcode, const std::string& extension) { return extension == "GLX" || opcode == kMapWindow; }},
      {"the dialog mapped", [](uint8_t opcode, const std::string&) { return opcode == kMapWindow; }},
      {"the request after the dialog is mapped",
       [mapped = std::make_shared<bool>(false)](uint8_t opcode, const std::string&) {
         if (*mapped) return true;
         *mapped = opcode == kMapWindow;
         return false;
       }},
  };
  std::string missing = TestClips().folder + "/missing.ogg";
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    PrivateXServer server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    CuttingXProxy proxy(server.display(), stage.cut);
    if (proxy.display().empty()) GTEST_SKIP() << "no free port for a display on 127.0.0.1";
    // the dialog's words go to stderr when the toolkit's start fails
    Case c = {{missing}, 0, {}, {}, kLinux, {{"DISPLAY", proxy.display()}}};
    c.leeway = Leeway::kTheirWordsAfter;
    c.within = milliseconds(15000);
    Check(Target::kNone, c);
  }
}

TEST(FaultsOnX, TenPlayersAtOnceOnOneDisplay) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  // ten on a machine of two cores take their time: the bound is for a hang
  Case c = {{TestClips().movie}, 0, {}, milliseconds(1800)};
  c.video = true;
  c.within = milliseconds(90000);
  for (const PlayerRun& run : RunPlayers(Target::kX, std::vector<Case>(10, c), 10)) Expect(Target::kX, c, run);
}

}  // namespace
