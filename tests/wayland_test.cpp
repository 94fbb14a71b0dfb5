// The built player on Wayland compositors of the tests' own, run as a user
// runs it: its window's name, idle and keys on sway, and where the picture
// goes when the compositor cannot take it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/compositors.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A run ends this soon after it was asked to end, or lost its compositor.
constexpr milliseconds kEndsAfter{5000};
// The window has been shown this long before the test acts on it, so that
// the movie plays rather than opens.
constexpr milliseconds kSettle{1000};

// What the user does to the window on sway once it has shown.
enum class Deed { kTypeQ, kTypeEscape, kCloseButton, kKillCompositor };

const char* Name(Deed deed) {
  switch (deed) {
    case Deed::kTypeQ:
      return "q typed";
    case Deed::kTypeEscape:
      return "Escape typed";
    case Deed::kCloseButton:
      return "closed by the compositor";
    case Deed::kKillCompositor:
      return "the compositor killed";
  }
  return "?";
}

// The window says whose it is and holds the idle off; however it is closed,
// or its compositor lost, the run ends at once with status 0 and nothing said.
TEST(OnSway, TheWindowSaysWhoseItIsHoldsTheIdleOffAndEndsTheRunWhenClosed) {
  for (Deed deed : {Deed::kTypeQ, Deed::kTypeEscape, Deed::kCloseButton, Deed::kKillCompositor}) {
    SCOPED_TRACE(Name(deed));
    Sway sway;
    if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
    std::optional<SwayWindow> seen;
    std::optional<milliseconds> shown;
    Case c = {{TestClips().long_movie}, 0, {}, {}, kLinux, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", sway.display()}}};
    c.within = kEndsAfter;
    Act act = [&](const Running& now) {
      std::optional<SwayWindow> window = sway.WindowOf(now.pid);
      if (!window) return false;
      if (!shown) shown = now.elapsed;
      if (now.elapsed - *shown < Bound(kSettle)) return false;
      seen = window;
      switch (deed) {
        case Deed::kTypeQ:
          sway.Type({"q"});
          break;
        case Deed::kTypeEscape:
          sway.Type({"-k", "Escape"});
          break;
        case Deed::kCloseButton:
          sway.Close(now.pid);
          break;
        case Deed::kKillCompositor:
          sway.Kill();
          break;
      }
      return true;
    };
    PlayerRun run = Check(Target::kNone, c, act);
    ASSERT_TRUE(seen) << "no window on sway\n" << run.result.err;
    EXPECT_EQ(seen->title, VideoWindowTitle("long.ogg"));
    EXPECT_EQ(seen->app_id, "org.tolvenik.tolvenik");
    EXPECT_EQ(seen->idle_inhibitor, "enabled");
  }
}

// A picture stored sideways opens upright on Wayland too: floating, the
// window keeps the shape it asks for.
TEST(OnSway, APictureStoredSidewaysOpensUpright) {
  Sway sway("for_window [app_id=\"org.tolvenik.tolvenik\"] floating enable");
  if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
  const std::string folder = TestFolder() + "/sideways";
  fs::create_directories(folder);
  const std::string turned = MakeSidewaysClip(folder);
  ASSERT_FALSE(turned.empty());
  std::optional<SwayWindow> seen;
  std::optional<milliseconds> shown;
  Case c = {{turned}, 0, {}, {}, kLinux, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", sway.display()}}};
  c.within = kEndsAfter;
  Act act = [&](const Running& now) {
    std::optional<SwayWindow> window = sway.WindowOf(now.pid);
    if (!window) return false;
    if (!shown) shown = now.elapsed;
    if (now.elapsed - *shown < Bound(kSettle)) return false;
    seen = window;
    sway.Close(now.pid);
    return true;
  };
  PlayerRun run = Check(Target::kNone, c, act);
  ASSERT_TRUE(seen) << "no window on sway\n" << run.result.err;
  EXPECT_TRUE(seen->floating);
  EXPECT_EQ(seen->content_width * 1000 + seen->content_height, 180 * 1000 + 320)
      << seen->content_width << "x" << seen->content_height;
}

// A dialog on Wayland is the program's too, as the desktop tells it by its
// app_id, and closing it goes on as after any dialog.
TEST(OnSway, TheDialogIsTheProgramsAndCloses) {
  Sway sway;
  if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
  std::optional<SwayWindow> seen;
  Case c = {
      {TestClips().folder + "/missing.ogg"}, 0, {}, {}, kLinux, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", sway.display()}}};
  c.within = milliseconds(15000);  // GTK's start, sanitized
  Act act = [&](const Running& now) {
    seen = sway.WindowOf(now.pid);
    if (!seen) return false;
    sway.Close(now.pid);
    return true;
  };
  PlayerRun run = RunPlayer(Target::kNone, c, act);
  ASSERT_TRUE(seen) << "no dialog on sway\n" << run.result.err;
  EXPECT_EQ(seen->title, kDialogTitle);
  EXPECT_EQ(seen->app_id, "org.tolvenik.tolvenik");
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(c.args[0]));
}

// A folder of GStreamer's plugins without the Wayland sink, as on a system
// without the plugin set that has it; "" when the plugins cannot be found.
std::string PluginsWithoutWaylandSink() {
  gst_init(nullptr, nullptr);
  GstPlugin* sink = gst_registry_find_plugin(gst_registry_get(), "waylandsink");
  if (!sink) return "";
  fs::path plugins = fs::path(gst_plugin_get_filename(sink)).parent_path();
  gst_object_unref(sink);
  fs::path folder = TestFolder() + "/plugins";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(plugins))
    if (entry.path().filename() != "libgstwaylandsink.so")
      fs::create_symlink(entry.path(), folder / entry.path().filename());
  return folder;
}

// A socket that takes every connection and answers `answer` on it (or
// nothing, as a hung compositor), holding it open: another program's
// socket, or one that has stopped. Gone with the object.
class NotACompositor {
 public:
  NotACompositor(const std::string& path, std::string answer)
      : path_(path), answer_(std::move(answer)), fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~NotACompositor() {
    done_ = true;
    acceptor_.join();
    for (int client : clients_) close(client);
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  // How often the acceptor looks whether the test is over.
  static constexpr int kAcceptPollMs = 50;

  void Accept() {
    while (!done_) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, kAcceptPollMs) != 1) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (!answer_.empty()) {
        ssize_t written = write(client, answer_.data(), answer_.size());
        (void)written;
      }
      clients_.push_back(client);
    }
  }

  std::string path_;
  std::string answer_;
  int fd_;
  std::atomic<bool> done_{false};
  std::vector<int> clients_;  // the acceptor's until it has stopped
  std::thread acceptor_;
};

// A compositor that cannot show the picture gives way to the X display
// beside it, and with none the movie plays on without a picture; never
// does the run wait on a compositor that does not answer.
TEST(WaylandOrX, ThePictureGoesWhereItCanBeShown) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  Weston weston;
  if (weston.display().empty()) GTEST_SKIP() << "weston cannot start";
  std::string plugins = PluginsWithoutWaylandSink();
  if (plugins.empty()) GTEST_SKIP() << "no Wayland sink here to go without";
  NotACompositor silent(TestFolder() + "/silent-wayland", "");
  NotACompositor other(TestFolder() + "/other-program", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  const std::map<std::string, std::string> without_sink = {{"WAYLAND_DISPLAY", weston.display()},
                                                           {"GST_PLUGIN_SYSTEM_PATH_1_0", plugins},
                                                           {"GST_REGISTRY_1_0", plugins + "/registry.bin"}};
  // libdecor's plugin, which its package only recommends, not installed
  const std::string no_decorations = TestFolder() + "/no-decoration-plugins";
  fs::create_directories(no_decorations);
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool on_x;
  } cases[] = {
      {"no Wayland sink, X beside", without_sink, true},
      {"a silent compositor, X beside", {{"WAYLAND_DISPLAY", silent.path()}}, true},
      {"a silent compositor alone", {{"WAYLAND_DISPLAY", silent.path()}, {"DISPLAY", ""}}, false},
      {"another program's socket, X beside", {{"WAYLAND_DISPLAY", other.path()}}, true},
      {"another program's socket alone", {{"WAYLAND_DISPLAY", other.path()}, {"DISPLAY", ""}}, false},
      {"no decorations on weston, X beside",
       {{"WAYLAND_DISPLAY", weston.display()}, {"LIBDECOR_PLUGIN_DIR", no_decorations}},
       true},
      {"no decorations on weston alone",
       {{"WAYLAND_DISPLAY", weston.display()}, {"LIBDECOR_PLUGIN_DIR", no_decorations}, {"DISPLAY", ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Case play = {{TestClips().movie}, 0, {}, milliseconds(1800), kLinux, c.env};
    play.video = c.on_x;
    Check(Target::kX, play);
  }
}

// A dialog on such a socket goes to the X display beside it, or to stderr
// with none; GTK's own start would wait for the compositor for good.
TEST(WaylandOrX, TheDialogGoesWhereItCanBeShown) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  NotACompositor silent(TestFolder() + "/silent-wayland", "");
  NotACompositor other(TestFolder() + "/other-program", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  const std::string missing = TestClips().folder + "/missing.ogg";
  const Shown not_found{"The file \"" + missing + "\" cannot be found.\n"};
  for (const NotACompositor* socket : {&silent, &other}) {
    for (Target target : {Target::kX, Target::kNone}) {
      SCOPED_TRACE(socket->path() + " on " + TargetName(target));
      Case c = {{missing}, 0, not_found, {}, kLinux, {{"WAYLAND_DISPLAY", socket->path()}}};
      c.within = milliseconds(15000);  // GTK's start, sanitized
      Check(target, c);
    }
  }
}

}  // namespace
