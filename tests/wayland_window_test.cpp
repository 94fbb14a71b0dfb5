// The Wayland video window in this process, on compositors of the test's
// own (tests/compositors.h), with a real playbin drawing through
// waylandsink into it: what it says it is, its keys, its close, its idle
// inhibitor, its size for a picture larger than the output (with the
// compositor's frame, at scale 2, on one of two outputs), its size through
// full screen and back, its decorations, compositors that never answer or
// answer garbage, and the compositor going away.
//
// What the window asks of the compositor is read from WAYLAND_DEBUG, which
// libwayland, once asked, prints for every connection of the process
// after: those cases run the window in a child, this executable again with
// --play (see main).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "linux/graph/wayland_video_window.h"
#include "tests/child_process.h"
#include "tests/clips.h"
#include "tests/compositors.h"
#include "tests/texts.h"

namespace {

using std::chrono::milliseconds;

// The window's own bound on a compositor's first answer
// (kCompositorAnswer in linux/common/wayland_connections.h).
constexpr milliseconds kCompositorAnswer{1000};
// How long a clip is given to preroll: the big one is 3840x2160.
constexpr GstClockTime kPreroll = 30 * GST_SECOND;
// How long a compositor is given to act on what the window or the test
// asked (map, focus, configure, a key typed after wtype's second).
constexpr milliseconds kCompositorActs{5000};
// How long a window is watched for a change that must not come.
constexpr milliseconds kSettle{1000};
// How long the window plays in a child before it goes.
constexpr milliseconds kChildPlays{2000};
// A child that has not ended by then hangs.
constexpr milliseconds kChildBound{60000};

constexpr char kAppId[] = "org.tolvenik.tolvenik";
// What the graph would title a window for the tests' clip.
constexpr char kTitle[] = "movie.ogg - Tolvenik";

// WAYLAND_DISPLAY for the window's connection, for a scope.
class DisplayNamed {
 public:
  explicit DisplayNamed(const std::string& display) {
    const char* before = getenv("WAYLAND_DISPLAY");
    if (before) before_ = before;
    had_ = before != nullptr;
    setenv("WAYLAND_DISPLAY", display.c_str(), 1);
  }
  ~DisplayNamed() {
    if (had_)
      setenv("WAYLAND_DISPLAY", before_.c_str(), 1);
    else
      unsetenv("WAYLAND_DISPLAY");
  }

 private:
  bool had_ = false;
  std::string before_;
};

// A clip played into the window as the filter graph will: waylandsink given
// the window's connection before READY, the window handed to it, shown once
// prerolled with the title the player gives it; the sound into a fake sink.
// `connected` is done once the window has connected, before the sink is
// given the connection; `before_show` between the preroll and the window's
// showing.
class Playing {
 public:
  Playing(const std::string& display, const std::string& clip, const std::function<void()>& before_show = {},
          const std::function<void()>& connected = {})
      : named_(display) {
    gst_init(nullptr, nullptr);
    window_ = WaylandVideoWindow::Open();
    if (!window_) {
      error_ = "no window on " + display;
      return;
    }
    if (connected) connected();
    GstElement* sink = gst_element_factory_make("waylandsink", nullptr);
    if (!sink) {
      error_ = "no waylandsink";
      return;
    }
    gst_object_ref_sink(sink);
    window_->Prepare(sink);
    if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_SUCCESS) {
      gst_element_set_state(sink, GST_STATE_NULL);
      gst_object_unref(sink);
      error_ = "waylandsink does not open";
      return;
    }
    playbin_ = gst_element_factory_make("playbin", nullptr);
    gst_object_ref_sink(playbin_);
    GstElement* video = window_->HandTo(playbin_, sink, true);
    GstElement* sound = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sound, "sync", TRUE, nullptr);
    std::string uri = "file://" + clip;
    g_object_set(playbin_, "uri", uri.c_str(), "video-sink", video, "audio-sink", sound, nullptr);
    gst_object_unref(video);
    gst_element_set_state(playbin_, GST_STATE_PAUSED);
    if (gst_element_get_state(playbin_, nullptr, nullptr, kPreroll) != GST_STATE_CHANGE_SUCCESS) {
      error_ = clip + " does not preroll";
      return;
    }
    gint videos = 0;
    g_object_get(playbin_, "n-video", &videos, nullptr);
    if (before_show) before_show();
    if (videos > 0) window_->Show(kTitle);
    gst_element_set_state(playbin_, GST_STATE_PLAYING);
  }
  // The pipeline before the window, as the graph drops them.
  ~Playing() {
    if (window_) window_->Hide();
    if (playbin_) {
      gst_element_set_state(playbin_, GST_STATE_NULL);
      gst_object_unref(playbin_);
    }
    window_.reset();
  }
  Playing(const Playing&) = delete;
  Playing& operator=(const Playing&) = delete;

  // Why it does not play; "" when it does.
  const std::string& error() const { return error_; }
  WaylandVideoWindow& window() { return *window_; }

  // Takes the window's events, as the graph's wait does, until `done` is
  // true of what they asked for, or `bound` passes; all they asked for.
  std::vector<Command> Take(milliseconds bound, const std::function<bool(const std::vector<Command>&)>& done) {
    std::vector<Command> commands;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      window_->TakeEvents(commands);
      if (done(commands)) break;
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd ready = {window_->fd(), POLLIN, 0};
      poll(&ready, 1, int(std::min<long long>(left, 50)));
    }
    return commands;
  }
  std::vector<Command> Take(milliseconds bound) {
    return Take(bound, [](const std::vector<Command>&) { return false; });
  }
  // Takes events until the given command comes; whether it did.
  bool Awaits(Command wanted, milliseconds bound) {
    std::vector<Command> commands = Take(
        bound, [&](const std::vector<Command>& got) { return std::find(got.begin(), got.end(), wanted) != got.end(); });
    return std::find(commands.begin(), commands.end(), wanted) != commands.end();
  }
  // Takes events until `check` is true, or `bound` passes; whether it was.
  bool AwaitsThat(const std::function<bool()>& check, milliseconds bound) {
    bool met = false;
    Take(bound, [&](const std::vector<Command>&) { return met = check(); });
    return met;
  }

 private:
  DisplayNamed named_;
  std::unique_ptr<WaylandVideoWindow> window_;
  GstElement* playbin_ = nullptr;
  std::string error_;
};

// A 3840x2160 clip, made once: larger than the compositors' 1920x1080
// outputs, of the same shape.
const std::string& BigClip() {
  static const std::string clip = [] {
    gst_init(nullptr, nullptr);
    std::string path = TestClips().folder + "/big-2160p.ogg";
    std::string text =
        "videotestsrc num-buffers=20 ! video/x-raw,width=3840,height=2160,framerate=5/1 ! theoraenc ! "
        "oggmux ! filesink location=" +
        path;
    return Encode(text).empty() ? path : std::string();
  }();
  return clip;
}

// The window's size as sway has it, once it is mapped.
std::optional<SwayWindow> Mapped(Playing& playing, const Sway& sway) {
  std::optional<SwayWindow> window;
  playing.AwaitsThat([&] { return (window = sway.WindowOf(getpid())).has_value(); }, Bound(kCompositorActs));
  return window;
}

// What sway says of the window, once `check` is true of it.
bool SwayShows(Playing& playing, const Sway& sway, const std::function<bool(const SwayWindow&)>& check) {
  return playing.AwaitsThat(
      [&] {
        std::optional<SwayWindow> window = sway.WindowOf(getpid());
        return window && check(*window);
      },
      Bound(kCompositorActs));
}

// A long movie playing in the window on a sway of the test's own, the
// window mapped.
class PlayingOnSway : public testing::Test {
 protected:
  void SetUp() override {
    if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
    ASSERT_EQ(playing.error(), "");
    mapped = Mapped(playing, sway);
    ASSERT_TRUE(mapped) << "no window of this process";
  }

  Sway sway;
  Playing playing{sway.display(), TestClips().long_movie};
  std::optional<SwayWindow> mapped;
};

// The title the graph gave it, and the desktop entry's id.
TEST_F(PlayingOnSway, SaysWhoseItIs) {
  EXPECT_EQ(mapped->title, kTitle);
  EXPECT_EQ(mapped->app_id, kAppId);
}

// Each key as a user types it, and what the graph is asked for.
TEST_F(PlayingOnSway, KeysAskForCommands) {
  const struct {
    std::vector<std::string> keys;  // wtype's arguments
    Command command;
  } cases[] = {
      {{"q"}, Command::kClose},
      {{"-k", "Escape"}, Command::kClose},
      {{"-M", "shift", "q", "-m", "shift"}, Command::kClose},
      {{"-k", "space"}, Command::kTogglePause},
      {{"-k", "Left"}, Command::kSeekBack},
      {{"-M", "shift", "-k", "Right", "-m", "shift"}, Command::kSeekForwardLong},
      {{"-k", "Up"}, Command::kVolumeUp},
      {{"9"}, Command::kVolumeDown},
      {{"m"}, Command::kToggleMute},
  };
  for (const auto& c : cases) {
    std::string keys;
    for (const std::string& key : c.keys) keys += key + " ";
    std::atomic<bool> typed{false};
    std::thread type([&] { typed = sway.Type(c.keys); });
    std::vector<Command> commands =
        playing.Take(Bound(kCompositorActs) + Bound(milliseconds(1000)),
                     [&](const std::vector<Command>& got) { return typed && !got.empty(); });
    type.join();
    EXPECT_TRUE(typed) << keys;
    EXPECT_EQ(commands, std::vector<Command>{c.command}) << keys << ": one command, however long the key was held";
  }
}

// f makes the window full screen and back, through the compositor.
TEST_F(PlayingOnSway, FTogglesFullScreen) {
  for (bool full : {true, false}) {
    std::thread type([&] { sway.Type({"f"}); });
    bool became = SwayShows(playing, sway, [&](const SwayWindow& window) { return window.fullscreen == full; });
    type.join();
    EXPECT_TRUE(became) << (full ? "full screen after f" : "back after f again");
    EXPECT_EQ(playing.Take(milliseconds(0)), std::vector<Command>{}) << "f is the window's own business";
  }
}

// Two clicks of the first button within 400 ms make a double click, which
// toggles full screen as f does; two further apart do not.
TEST_F(PlayingOnSway, ADoubleClickTogglesFullScreen) {
  const struct {
    int apart;  // ms
    bool full;  // afterwards
  } cases[] = {{100, true}, {100, false}, {600, false}};
  bool full = false;
  for (const auto& c : cases) {
    // the window takes its events meanwhile, as it does while it plays:
    // among them its new pointer
    std::atomic<bool> clicked{false};
    std::thread click([&] { clicked = sway.Click(960, 540, 2, c.apart); });
    playing.AwaitsThat([&] { return bool(clicked); }, Bound(kCompositorActs));
    click.join();
    ASSERT_TRUE(clicked);
    if (c.full != full) {
      EXPECT_TRUE(SwayShows(playing, sway, [&](const SwayWindow& window) { return window.fullscreen == c.full; }))
          << c.apart << " ms apart: " << (c.full ? "full screen" : "not full screen");
    } else {
      playing.Take(Bound(kSettle));
      std::optional<SwayWindow> window = sway.WindowOf(getpid());
      ASSERT_TRUE(window);
      EXPECT_EQ(window->fullscreen, full) << c.apart << " ms apart: no double click";
    }
    full = c.full;
  }
}

// The close button, Alt+F4 and a compositor's kill all send
// xdg_toplevel.close.
TEST_F(PlayingOnSway, ClosingItAsksToClose) {
  ASSERT_TRUE(sway.Close(getpid()));
  EXPECT_TRUE(playing.Awaits(Command::kClose, Bound(kCompositorActs)));
}

TEST_F(PlayingOnSway, HoldsTheIdleOffWhileAsked) {
  for (bool hold : {true, false, true}) {
    playing.window().HoldIdle(hold);
    std::string wanted = hold ? "enabled" : "none";
    std::string seen;
    bool shown = SwayShows(playing, sway, [&](const SwayWindow& window) {
      seen = window.idle_inhibitor;
      return seen == wanted;
    });
    EXPECT_TRUE(shown) << "held " << hold << ": sway says " << seen;
  }
}

// The compositor going away is the window gone: the graph is told once.
TEST_F(PlayingOnSway, TheCompositorGoneAsksToClose) {
  sway.Kill();
  std::vector<Command> commands =
      playing.Take(Bound(kCompositorActs), [](const std::vector<Command>& got) { return !got.empty(); });
  EXPECT_EQ(commands, std::vector<Command>{Command::kClose});
  EXPECT_EQ(playing.Take(milliseconds(300)), std::vector<Command>{}) << "once";
}

// A part of the screen, on the layout of the outputs.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool Holds(const Area& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width && other.y + other.height <= y + height;
  }
};

std::ostream& operator<<(std::ostream& out, const Area& area) {
  return out << area.width << "x" << area.height << " at " << area.x << "," << area.y;
}

// sway tiles a window by default, sizing it itself; floating, the window
// sizes itself, and sway puts its title bar and borders around it without
// saying how large they are (it has no configure_bounds): the window and
// all sway draws around it are on the output it opens on, which the window
// is not told before it is shown.
TEST(WaylandWindowOnSway, ABigPictureFitsTheOutputWithItsFrame) {
  if (BigClip().empty()) GTEST_SKIP() << "cannot make a 3840x2160 clip";
  const struct {
    const char* name;
    std::string config = "";                 // after the tests' own lines
    std::vector<std::string> commands = {};  // once sway has started
    Area output;                             // the one the window opens on
  } cases[] = {
      {.name = "one output", .output = {0, 0, 1920, 1080}},
      {.name = "one output at scale 2", .config = "output HEADLESS-1 scale 2", .output = {0, 0, 960, 540}},
      {.name = "two outputs, the smaller focused",
       .commands = {"create_output", "output HEADLESS-2 resolution 1280x720 position 1920 0",
                    "focus output HEADLESS-2"},
       .output = {1920, 0, 1280, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sway sway("for_window [app_id=\"org.tolvenik.tolvenik\"] floating enable\n" + c.config);
    if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
    for (const std::string& command : c.commands) ASSERT_TRUE(sway.Run(command)) << command;
    Playing playing(sway.display(), BigClip());
    ASSERT_EQ(playing.error(), "");
    std::optional<SwayWindow> seen;
    auto frame = [](const SwayWindow& w) { return Area{w.frame_x, w.frame_y, w.frame_width, w.frame_height}; };
    bool within = SwayShows(playing, sway, [&](const SwayWindow& window) {
      seen = window;
      return c.output.Holds(frame(window));
    });
    ASSERT_TRUE(seen) << "no window of this process";
    EXPECT_TRUE(within) << "the frame " << frame(*seen) << " on the output " << c.output;
    EXPECT_TRUE(seen->floating);
    EXPECT_GT(seen->content_width, c.output.width / 2) << "scaled down no more than needed";
    EXPECT_NEAR(seen->content_width, seen->content_height * 16.0 / 9, 2.0)
        << seen->content_width << "x" << seen->content_height;
  }
}

// KWin draws its frame around the window too, and says where a window it
// decorates fits (configure_bounds, which libdecor does not ask for): the
// frame, title bar and all, is on the output.
TEST(WaylandWindowOnKWin, ABigPictureFitsTheOutputWithItsFrame) {
  if (BigClip().empty()) GTEST_SKIP() << "cannot make a 3840x2160 clip";
  KWin kwin;
  if (kwin.display().empty()) GTEST_SKIP() << "KWin cannot start";
  Playing playing(kwin.display(), BigClip());
  ASSERT_EQ(playing.error(), "");
  const Area output = {0, 0, 1920, 1080};
  std::optional<Area> seen;
  bool within = playing.AwaitsThat(
      [&] {
        std::optional<KWin::Frame> frame = kwin.FrameOf(getpid());
        if (frame) seen = Area{frame->x, frame->y, frame->width, frame->height};
        return seen && output.Holds(*seen);
      },
      Bound(kCompositorActs));
  ASSERT_TRUE(seen) << "no window of this process";
  EXPECT_TRUE(within) << "the frame " << *seen << " on the output " << output;
  EXPECT_GT(seen->width, output.width / 2) << "scaled down no more than needed";
}

// A socket that takes the connection and never answers, or answers
// garbage, is given up on within the bound: waylandsink's own first
// roundtrip would wait for good.
TEST(WaylandWindowOpen, GivesUpOnASocketThatDoesNotAnswerAsACompositor) {
  const struct {
    const char* name;
    std::string answer;  // written to the client on connection; "" for none
  } cases[] = {
      {"silent", ""},
      {"garbage", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      // wl_display.error(wl_display, 0, "bad"): the compositor refusing the client
      {"a wl_display error", std::string("\x01\x00\x00\x00\x00\x00\x18\x00\x01\x00\x00\x00\x00\x00\x00\x00"
                                         "\x04\x00\x00\x00"
                                         "bad\x00",
                                         24)},
  };
  for (const auto& c : cases) {
    std::string path = TestFolder() + "/not-a-compositor";
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ASSERT_EQ(listen(listener, 4), 0);
    std::atomic<bool> done{false};
    std::thread server([&] {
      pollfd ready = {listener, POLLIN, 0};
      if (poll(&ready, 1, int(Bound(milliseconds(10000)).count())) <= 0) return;
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (!c.answer.empty()) {
        ssize_t written = write(client, c.answer.data(), c.answer.size());
        (void)written;
      }
      while (!done) std::this_thread::sleep_for(milliseconds(10));
      close(client);
    });
    DisplayNamed named(path);
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<WaylandVideoWindow> window = WaylandVideoWindow::Open();
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    done = true;
    server.join();
    close(listener);
    unlink(path.c_str());
    EXPECT_FALSE(window) << c.name;
    EXPECT_LT(took, Bound(kCompositorAnswer) + Bound(milliseconds(500))) << c.name;
  }
}

TEST(WaylandWindowOpen, NeedsACompositorNamed) {
  for (const char* name : {"", "no-such-socket", "/no/such/socket"}) {
    DisplayNamed named(name);
    EXPECT_FALSE(WaylandVideoWindow::Open()) << "\"" << name << "\"";
  }
}

// Runs `clip` in the window in a child (see main) on the compositor
// `display`, with WAYLAND_DEBUG; what it printed.
ChildResult PlayInChild(const std::string& display, const std::string& clip, const std::string& act = "") {
  ChildOptions options;
  options.argv = {"/proc/self/exe", "--play", display, clip, act};
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) options.argv[0] = self;
  options.env = {{"WAYLAND_DEBUG", "1"}, {"DISPLAY", ""}};
  options.limit = Bound(kChildBound);
  return RunChild(options);
}

// The window playing `clip` in a child (see main) on the compositor
// `display` until it is dropped, with WAYLAND_DEBUG into a log that the
// test reads as the child goes.
class PlayingInChild {
 public:
  PlayingInChild(const std::string& display, const std::string& clip) : log_(TestFolder() + "/wayland-debug-XXXXXX") {
    int fd = mkstemp(log_.data());  // a log of its own
    if (fd < 0) return;
    close(fd);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    pid_ = StartServer({.argv = {self, "--play", display, clip, "long"},
                        .env = EnvironmentWith({{"WAYLAND_DEBUG", "1"}, {"DISPLAY", ""}}),
                        .log = log_,
                        .death_signal = SIGKILL});
  }
  ~PlayingInChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  PlayingInChild(const PlayingInChild&) = delete;
  PlayingInChild& operator=(const PlayingInChild&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return ReadAll(log_); }

 private:
  std::string log_;
  int pid_ = -1;
};

// Whether `check` comes true within `bound`, looked at every 20 ms.
bool Eventually(const std::function<bool()>& check, milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// One line of what WAYLAND_DEBUG prints, a request sent
// ("[  12.345]  -> xdg_toplevel@35.set_title(\"...\")") or an event had
// ("[  12.345] xdg_toplevel@35.configure(0, 0, array[0])").
struct Printed {
  bool sent = false;
  std::string name;  // "xdg_toplevel.set_title", without the object's number
  std::string arguments;
};

std::vector<Printed> PrintedIn(const std::string& log) {
  std::vector<Printed> printed;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '[') continue;
    size_t at = line.find(']');
    size_t number = line.find('@', at);
    size_t dot = line.find('.', number);
    size_t open = line.find('(', dot);
    if (at == std::string::npos || number == std::string::npos || dot == std::string::npos ||
        open == std::string::npos || line.back() != ')')
      continue;
    Printed p;
    std::string who = line.substr(at + 1, number - at - 1);
    p.sent = who.find("-> ") != std::string::npos;
    p.name = who.substr(who.find_first_not_of(" ->")) + line.substr(dot, open - dot);
    p.arguments = line.substr(open + 1, line.size() - open - 2);
    printed.push_back(p);
  }
  return printed;
}

// The arguments of every request `name` that the client sent, or of every
// event `name` that it had.
std::vector<std::string> Arguments(const std::string& log, const std::string& name, bool sent) {
  std::vector<std::string> found;
  for (const Printed& p : PrintedIn(log))
    if (p.sent == sent && p.name == name) found.push_back(p.arguments);
  return found;
}
std::vector<std::string> Requests(const std::string& log, const std::string& name) {
  return Arguments(log, name, true);
}
std::vector<std::string> Events(const std::string& log, const std::string& name) { return Arguments(log, name, false); }

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's visible part, decorations and all, as the last
// xdg_surface.set_window_geometry gave it, from the content's corner: a
// title bar drawn by the client is above it.
Geometry WindowGeometry(const std::string& log) {
  Geometry geometry;
  std::vector<std::string> geometries = Requests(log, "xdg_surface.set_window_geometry");
  if (!geometries.empty())
    sscanf(geometries.back().c_str(), "%d, %d, %d, %d", &geometry.x, &geometry.y, &geometry.width, &geometry.height);
  return geometry;
}

// A compositor stopped after it took the connection and before the window
// shows (after waylandsink has its display) leaves the window without
// decorations and the picture undrawn: the window, once it goes, lets the
// process end as it would have, not crash as libdecor's plugin destroys
// what the compositor never gave it. One stopped as soon as the window has
// connected, before the sink has started on the connection, is given
// kCompositorAnswer and then hung up on: the sink's own waits on it end,
// and it refuses to open rather than hold the process for good.
TEST(WaylandWindowOnWeston, ACompositorStoppedAsTheWindowStartsIsLeftWithoutACrashOrAHang) {
  const struct {
    const char* name;
    const char* act;
    const char* error;  // what the child says, "" when it plays
  } cases[] = {
      {.name = "as the window shows", .act = "stop ", .error = ""},
      {.name = "once the window has connected", .act = "stop-connected ", .error = "waylandsink does not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Weston weston;
    if (weston.display().empty()) GTEST_SKIP() << "weston cannot start";
    struct Continued {
      pid_t pid;
      ~Continued() { kill(pid, SIGCONT); }
    } continued{weston.pid()};
    ChildResult child = PlayInChild(weston.display(), TestClips().long_movie, c.act + std::to_string(weston.pid()));
    ASSERT_FALSE(child.timed_out);
    std::string tail = child.err.substr(child.err.size() > 4000 ? child.err.size() - 4000 : 0);
    if (*c.error) {
      EXPECT_EQ(child.status, 1) << tail;
      EXPECT_NE(child.err.find(c.error), std::string::npos) << tail;
    } else {
      EXPECT_EQ(child.status, 0) << tail;
    }
  }
}

// weston leaves a window its own size, whatever the output's.
TEST(WaylandWindowOnWeston, ABigPictureFitsTheOutputWithItsShape) {
  if (BigClip().empty()) GTEST_SKIP() << "cannot make a 3840x2160 clip";
  Weston weston;
  if (weston.display().empty()) GTEST_SKIP() << "weston cannot start";
  ChildResult child = PlayInChild(weston.display(), BigClip());
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  Geometry window = WindowGeometry(child.err);
  EXPECT_LE(window.width, 1920);
  EXPECT_LE(window.height, 1080) << "with the title bar";
  EXPECT_GT(window.width, 1920 / 2) << "scaled down no more than needed";
  // the content, below the title bar, keeps the picture's shape
  int content_height = window.height + std::min(window.y, 0);
  EXPECT_NEAR(window.width, content_height * 16.0 / 9, 2.0) << window.width << "x" << content_height;
}

// mutter draws no decorations: libdecor's cairo plugin does, in subsurfaces
// of the window's own around the content, and says which part of the
// whole is the window.
TEST(WaylandWindowOnMutter, IsDecoratedByTheClient) {
  Mutter mutter;
  if (mutter.display().empty()) GTEST_SKIP() << "mutter cannot start";
  ChildResult child = PlayInChild(mutter.display(), TestClips().movie);
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  EXPECT_TRUE(Requests(child.err, "zxdg_decoration_manager_v1.get_toplevel_decoration").empty());
  EXPECT_FALSE(Requests(child.err, "xdg_surface.set_window_geometry").empty());
  EXPECT_EQ(Requests(child.err, "xdg_toplevel.set_title"), std::vector<std::string>{"\"" + std::string(kTitle) + "\""});
  // the window's, and that of the toplevel that asks where a window fits
  std::vector<std::string> app_ids = Requests(child.err, "xdg_toplevel.set_app_id");
  EXPECT_FALSE(app_ids.empty());
  for (const std::string& app_id : app_ids) EXPECT_EQ(app_id, "\"" + std::string(kAppId) + "\"");
  // the sink's two, and the decorations'
  EXPECT_GT(Requests(child.err, "wl_subcompositor.get_subsurface").size(), 2u);
}

// sway draws the decorations itself: libdecor asks, and drops its own.
TEST(WaylandWindowOnSway, IsDecoratedByTheCompositor) {
  Sway sway;
  if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
  ChildResult child = PlayInChild(sway.display(), TestClips().movie);
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  EXPECT_EQ(Requests(child.err, "zxdg_decoration_manager_v1.get_toplevel_decoration").size(), 1u);
  EXPECT_EQ(Events(child.err, "zxdg_toplevel_decoration_v1.configure"), std::vector<std::string>{"2"}) << "server side";
  std::vector<std::string> geometries = Requests(child.err, "xdg_surface.set_window_geometry");
  ASSERT_FALSE(geometries.empty());
  EXPECT_EQ(geometries.front().rfind("0, 0, ", 0), 0u) << "the whole surface is the window: " << geometries.front();
}

// Full screen, the picture is scaled to the output and centred on black:
// the window tells the sink its size, the sink does the rest.
TEST(WaylandWindowOnSway, FullScreenThePictureIsScaledAndLetterboxed) {
  Sway sway("for_window [app_id=\"org.tolvenik.tolvenik\"] fullscreen enable");
  if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
  ChildResult child = PlayInChild(sway.display(), TestClips().long_movie);  // 160x120
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  Geometry window = WindowGeometry(child.err);
  EXPECT_EQ(window.width * 10000 + window.height, 1920 * 10000 + 1080);
  std::vector<std::string> destinations = Requests(child.err, "wp_viewport.set_destination");
  EXPECT_NE(std::find(destinations.begin(), destinations.end(), "1440, 1080"), destinations.end())
      << "the picture 4:3 in the 16:9 output";
  std::vector<std::string> positions = Requests(child.err, "wl_subsurface.set_position");
  EXPECT_NE(std::find(positions.begin(), positions.end(), "240, 0"), positions.end()) << "centred";
}

// The sink is handed its pictures at the size they are shown, in the
// output's pixels, and as XRGB8888 (1 in wl_shm's list), so that the
// compositor neither scales nor converts them: full screen on a 1920x1080
// output, the 160x120 picture is 1440x1080 whatever the output's scale (at
// 2 the window is 960x540 in the surface's units).
TEST(WaylandWindowOnSway, PicturesComeAtTheSizeShownInTheCompositorsFormat) {
  const struct { int scale; } cases[] = {{.scale = 1}, {.scale = 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    Sway sway("output HEADLESS-1 scale " + std::to_string(c.scale) +
              "\nfor_window [app_id=\"org.tolvenik.tolvenik\"] fullscreen enable");
    if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
    PlayingInChild child(sway.display(), TestClips().long_movie);  // 160x120
    ASSERT_TRUE(child.started());
    const std::string shown = ", 1440, 1080, 5760, 1";  // width, height, stride, format
    auto drawn = [&] {
      for (const std::string& buffer : Requests(child.log(), "wl_shm_pool.create_buffer"))
        if (buffer.size() > shown.size() && buffer.compare(buffer.size() - shown.size(), shown.size(), shown) == 0)
          return true;
      return false;
    };
    EXPECT_TRUE(Eventually(drawn, Bound(kChildBound))) << child.log().substr(0, 4000);
  }
}

// mutter gives a window back from full screen the size it had, libdecor's
// title bar and all (its window geometry): the window keeps the size it
// opened with, however often it goes there and back.
TEST(WaylandWindowOnMutter, KeepsItsSizeThroughFullScreenAndBack) {
  constexpr unsigned kF = 'f';  // as an X keysym: a letter's is its code
  constexpr int kTrips = 3;
  Mutter mutter;
  if (mutter.display().empty()) GTEST_SKIP() << "mutter cannot start";
  PlayingInChild child(mutter.display(), TestClips().long_movie);
  ASSERT_TRUE(child.started());
  auto geometry = [&] {
    std::vector<std::string> geometries = Requests(child.log(), "xdg_surface.set_window_geometry");
    return geometries.empty() ? "" : geometries.back();
  };
  // shown and focused: mutter sizes the window it has mapped
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<std::string> sizes = Events(child.log(), "xdg_toplevel.configure");
        return std::any_of(sizes.begin(), sizes.end(), [](const std::string& s) { return s.rfind("0, 0,", 0) != 0; });
      },
      Bound(kCompositorActs)))
      << child.log().substr(0, 4000);
  std::string opened = geometry();
  constexpr unsigned kShift = 0xffe1;  // XK_Shift_L
  ASSERT_TRUE(mutter.Press({kShift}));
  ASSERT_TRUE(Eventually([&] { return !Events(child.log(), "wl_keyboard.enter").empty(); }, Bound(kCompositorActs)))
      << "the window has mutter's keyboard";
  for (int trip = 1; trip <= kTrips; ++trip) {
    ASSERT_TRUE(mutter.Press({kF}));
    ASSERT_TRUE(Eventually([&] { return geometry() == "0, 0, 1920, 1080"; }, Bound(kCompositorActs)))
        << "full screen, trip " << trip << ": " << geometry();
    ASSERT_TRUE(mutter.Press({kF}));
    ASSERT_TRUE(Eventually([&] { return geometry() == opened; }, Bound(kCompositorActs)))
        << "back from full screen, trip " << trip << ": " << geometry() << ", opened " << opened;
  }
}

// The window is off the screen before the sink, as it stops, takes its
// picture away (and the black under it would show).
TEST(WaylandWindowOnWeston, GoesBeforeItsLastPicture) {
  Weston weston;
  if (weston.display().empty()) GTEST_SKIP() << "weston cannot start";
  ChildResult child = PlayInChild(weston.display(), TestClips().movie);
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  std::vector<Printed> printed = PrintedIn(child.err);
  auto first = [&](const std::string& name, const std::string& arguments) {
    return std::find_if(printed.begin(), printed.end(), [&](const Printed& p) {
      return p.sent && p.name == name && p.arguments.rfind(arguments, 0) == 0;
    });
  };
  auto gone = first("xdg_toplevel.destroy", "");
  auto cleared = first("wl_surface.attach", "nil");
  ASSERT_NE(gone, printed.end());
  ASSERT_NE(cleared, printed.end());
  EXPECT_LT(gone - printed.begin(), cleared - printed.begin())
      << "the toplevel destroyed before any surface is emptied";
}

// Without a window shown, as for a file of sound alone, neither libdecor
// nor xkbcommon is loaded.
TEST(WaylandWindowCost, ASoundOnlyFileLoadsNoDecorations) {
  Sway sway;
  if (sway.display().empty()) GTEST_SKIP() << "sway cannot start";
  ChildResult child = PlayInChild(sway.display(), TestClips().sound_only, "maps");
  ASSERT_EQ(child.status, 0) << child.err.substr(0, 4000);
  EXPECT_EQ(child.out.find("libdecor"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("libxkbcommon"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("libwayland-client"), std::string::npos) << "connected";
  ChildResult movie = PlayInChild(sway.display(), TestClips().movie, "maps");
  EXPECT_NE(movie.out.find("libdecor"), std::string::npos) << "a movie's window loads it";
}

// The child: plays `clip` in the window on `display` for kChildPlays, or
// with "long" until it is ended (kChildBound at most); with "maps", then
// prints the libraries the process has loaded.
int PlayChild(const std::string& display, const std::string& clip, const std::string& act) {
  {
    // "stop PID": the compositor, of that process, stopped before the window
    // shows; "stop-connected PID": as soon as the window has connected
    std::function<void()> before_show, connected;
    if (act.rfind("stop ", 0) == 0) before_show = [&] { kill(std::stoi(act.substr(5)), SIGSTOP); };
    if (act.rfind("stop-connected ", 0) == 0) connected = [&] { kill(std::stoi(act.substr(15)), SIGSTOP); };
    Playing playing(display, clip, before_show, connected);
    if (!playing.error().empty()) {
      fprintf(stderr, "%s\n", playing.error().c_str());
      return 1;
    }
    playing.Take(act == "long" ? Bound(kChildBound) : kChildPlays);
    if (act == "maps") {
      std::ifstream maps("/proc/self/maps");
      for (std::string line; std::getline(maps, line);)
        if (line.find(".so") != std::string::npos) printf("%s\n", line.substr(line.rfind(' ') + 1).c_str());
    }
  }
  return 0;
}

// As the player does (linux/graph/sinks.cpp): the compositors here share no
// dma-buf, and waylandsink draws through shared memory, saying so.
void DropNoDmabufWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (strcmp(message, "Could not bind to zwp_linux_dmabuf_v1") != 0)
    g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_log_set_handler("GStreamer-Wayland", G_LOG_LEVEL_WARNING, DropNoDmabufWarning, nullptr);
  if (argc == 5 && strcmp(argv[1], "--play") == 0) return PlayChild(argv[2], argv[3], argv[4]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
