// The video window and the dialogs as X clients among others, each run on
// a private X server of its own, with a window manager of the test's own
// (openbox) or without one: what the window says it is, its size, its
// keys, full screen, its last picture, and its connection lost in every
// way one can be.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "linux/graph/x_video_window.h"
#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/x_look.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How long a run may go on once its window or connection has gone, or it
// was asked to end: the player notices at its next look, and tears down.
constexpr milliseconds kEndsAfterLoss{5000};
// How long a window is given to settle after it shows: the window manager
// places, sizes and frames it.
constexpr milliseconds kSettle{1000};
// How long a window manager is given to start, or to act on a request.
constexpr milliseconds kWindowManagerWait{5000};
// How long a run may take at most before it counts as hung: the clips last
// a minute, and each test ends its run well before.
constexpr milliseconds kRunBound{30000};

enum class Manager { kNone, kOpenbox };

// Runs `command` with DISPLAY set to `display`; its exit status.
int RunOn(const std::string& display, const std::vector<std::string>& command) {
  ChildOptions options;
  options.argv = command;
  options.env["DISPLAY"] = display;
  options.limit = milliseconds(10000);
  return RunChild(options).status;
}

// openbox on a display, started by the constructor and stopped by the
// destructor; running() is false when it did not start managing windows.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display) {
    char home[] = "/tmp/tolvenik-openbox-XXXXXX";
    if (!mkdtemp(home)) return;
    home_ = home;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("HOME", home, 1);
      setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    Look look(display);
    auto start = std::chrono::steady_clock::now();
    while (look.ok() && std::chrono::steady_clock::now() - start < kWindowManagerWait) {
      if (!look.Longs(look.root(), "_NET_SUPPORTING_WM_CHECK").empty()) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code error;
    if (!home_.empty()) fs::remove_all(home_, error);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  int pid_ = -1;
  std::string home_;
  bool running_ = false;
};

// A private X server, with openbox on it when asked.
struct Desktop {
  explicit Desktop(Manager which, const std::string& screen = "1280x1024x24")
      : server(screen),
        manager(which == Manager::kOpenbox && !server.display().empty()
                    ? std::make_unique<WindowManager>(server.display())
                    : nullptr) {}
  // The reason to skip the test, or none.
  std::string Missing() const {
    if (server.display().empty()) return "Xvfb cannot start";
    if (manager && !manager->running()) return "openbox cannot start";
    return "";
  }
  const std::string& display() const { return server.display(); }

  PrivateXServer server;
  std::unique_ptr<WindowManager> manager;
};

// Clips for the window's size, made once: larger than the tests' 1280x1024
// screen, and one whose pixels are 64 times as high as wide, which the
// window could only show 65536 rows high.
struct SizeClips {
  std::string big;   // 2000x1500
  std::string tall;  // 16x1024, pixel aspect 1/64
  std::string wide;  // 1920x1080
};

const SizeClips& TestSizeClips() {
  static const SizeClips clips = [] {
    gst_init(nullptr, nullptr);  // the shared clips may have been made by another process
    SizeClips made = {TestClips().folder + "/big.ogg", TestClips().folder + "/tall.ogg",
                      TestClips().folder + "/wide.ogg"};
    // 5 pictures a second for 20 s: long enough to look at on a busy
    // machine (the look waits for the window to settle, a wait that grows
    // with the load), quick to make; the window is closed after the look
    const std::string frames = "videotestsrc num-buffers=100 ! video/x-raw,framerate=5/1,";
    EXPECT_EQ("", Encode(frames + "width=2000,height=1500 ! theoraenc ! oggmux ! filesink location=" + made.big));
    EXPECT_EQ("",
              Encode(frames + "width=16,height=1024,pixel-aspect-ratio=1/64 ! theoraenc ! oggmux ! filesink location=" +
                     made.tall));
    EXPECT_EQ("", Encode(frames + "width=1920,height=1080 ! theoraenc ! oggmux ! filesink location=" + made.wide));
    return made;
  }();
  return clips;
}

// Plays `arg` on `display`. Once its window has shown and settled, `look`
// is called with it; unless `look` says the run is to end by itself, the
// window is then closed as its close box does. `looked` is the time of the
// look from the run's start.
PlayerRun PlayAndLook(const std::string& display, const std::string& arg,
                      const std::function<bool(const std::string& window, int pid)>& look,
                      milliseconds* looked = nullptr) {
  bool done = false;
  milliseconds shown{-1};
  Case c = {{arg}, 0, {}, {}, kLinux, {{"DISPLAY", display}}};
  c.within = kRunBound;
  Act act = [&](const Running& now) {
    int pid = now.pid;
    milliseconds elapsed = now.elapsed;
    if (done) return false;
    const std::vector<std::string>& windows = now.video_windows;
    if (windows.empty()) return false;
    if (shown.count() < 0) shown = elapsed;
    if (elapsed - shown < Bound(kSettle)) return false;
    done = true;
    if (looked) *looked = elapsed;
    if (!look(windows.front(), pid)) RequestClose(display, windows.front());
    return false;
  };
  PlayerRun run = RunPlayer(Target::kX, c, act);
  EXPECT_TRUE(done) << arg << ": no window";
  return run;
}

class WithAndWithoutManager : public testing::TestWithParam<Manager> {};

INSTANTIATE_TEST_SUITE_P(Desktops, WithAndWithoutManager, testing::Values(Manager::kNone, Manager::kOpenbox),
                         [](const testing::TestParamInfo<Manager>& param_info) {
                           return param_info.param == Manager::kNone ? "Bare" : "Openbox";
                         });

// What a desktop needs to name, group and show the window: its class, its
// machine and process, and an icon at the two sizes panels use.
TEST_P(WithAndWithoutManager, TheWindowSaysWhoseItIs) {
  Desktop desktop(GetParam());
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  PlayerRun run = PlayAndLook(desktop.display(), TestClips().long_movie, [&](const std::string& found, int pid) {
    Look look(desktop.display());
    unsigned long window = WindowId(found);
    EXPECT_EQ(look.Text(window, "WM_CLASS"), std::string("tolvenik\0Tolvenik\0", 18));
    // the desktop entry names the same class, for launchers to find the
    // window of the player they started
    g_autoptr(GKeyFile) entry = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(entry, TOLVENIK_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr));
    g_autofree gchar* startup_class = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
    EXPECT_STREQ(startup_class, "Tolvenik");
    EXPECT_EQ(look.Longs(window, "_NET_WM_PID", true), std::vector<long>{pid});
    EXPECT_EQ(look.Text(window, "WM_CLIENT_MACHINE"), host);
    EXPECT_EQ(look.Text(window, "_NET_WM_NAME"), VideoWindowTitle("long.ogg"));
    std::vector<long> icon = look.Longs(window, "_NET_WM_ICON", true);
    std::vector<int> sides;
    for (size_t at = 0; at + 2 <= icon.size(); at += 2 + icon[at] * icon[at + 1]) {
      sides.push_back(int(icon[at]));
      EXPECT_EQ(icon[at], icon[at + 1]) << "square";
      if (at + 2 + icon[at] * icon[at + 1] > icon.size()) {
        ADD_FAILURE() << "pixels cut short";
        break;
      }
      int opaque = 0, light = 0;
      for (long i = 0; i < icon[at] * icon[at + 1]; ++i) {
        unsigned long pixel = icon[at + 2 + i] & 0xffffffff;  // Xlib widens the items as signed
        if (pixel >> 24 == 0xff) ++opaque;
        if (pixel >> 24 == 0xff && (pixel & 0xff) > 0xc0) ++light;
      }
      EXPECT_GT(opaque, icon[at] * icon[at] / 3) << "a frame";
      EXPECT_GT(light, 0) << "a play sign";
    }
    EXPECT_EQ(sides, (std::vector<int>{32, 64}));
    return false;
  });
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie));
}

// A picture too large for the screen opens scaled down so that the window
// and the window manager's frame around it fill the work area, its shape
// kept (the pixel aspect applied); one that fits, at its own size.
TEST_P(WithAndWithoutManager, TheWindowOpensWithinTheWorkAreaWithThePicturesShape) {
  const struct {
    std::string clip;
    std::string screen;
    double shape;  // width / height, as seen
    bool fits;
  } cases[] = {
      {TestSizeClips().big, "1280x1024x24", 2000.0 / 1500, false},
      {TestSizeClips().wide, "1280x720x24", 1920.0 / 1080, false},
      {TestSizeClips().tall, "1280x1024x24", 16.0 / (1024 * 64), false},
      {TestClips().long_movie, "1280x1024x24", 160.0 / 120, true},  // long enough to look at however slow the build
  };
  for (const auto& c : cases) {
    Desktop desktop(GetParam(), c.screen);
    if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
    std::string name = c.clip + " on " + c.screen;
    PlayerRun run = PlayAndLook(desktop.display(), c.clip, [&](const std::string& found, int) {
      Look look(desktop.display());
      unsigned long window = WindowId(found);
      PixelSize size = look.Size(window), area = look.WorkArea(), corner = look.Origin(window),
                area_corner = look.WorkAreaOrigin();
      // left, right, top, bottom; none without a window manager
      std::vector<long> frame = look.Longs(window, "_NET_FRAME_EXTENTS", true);
      EXPECT_EQ(frame.size(), GetParam() == Manager::kNone ? 0u : 4u) << name;
      if (frame.size() != 4) frame = {0, 0, 0, 0};
      std::string seen = std::to_string(size.width) + "x" + std::to_string(size.height) + " at " +
                         std::to_string(corner.width) + "," + std::to_string(corner.height);
      EXPECT_GE(corner.width - frame[0], area_corner.width) << name << ": " << seen;
      EXPECT_GE(corner.height - frame[2], area_corner.height) << name << ": " << seen;
      EXPECT_LE(corner.width + size.width + frame[1], area_corner.width + area.width) << name << ": " << seen;
      EXPECT_LE(corner.height + size.height + frame[3], area_corner.height + area.height) << name << ": " << seen;
      // the picture's shape, to the pixel that rounding takes
      EXPECT_TRUE(std::abs(size.width - size.height * c.shape) <= 1 ||
                  std::abs(size.height - size.width / c.shape) <= 1)
          << name << ": " << seen;
      if (c.fits) {
        EXPECT_EQ(size.width * 1000 + size.height, 160 * 1000 + 120) << name;
      } else {
        // as large as the work area lets it be
        EXPECT_TRUE(size.width + frame[0] + frame[1] >= area.width - 1 ||
                    size.height + frame[2] + frame[3] >= area.height - 1)
            << name << ": " << seen;
      }
      if (c.clip == TestSizeClips().big) {
        // scaled, not cut: the bottom left of the bars is their dark blue
        PixelSize shot;
        std::vector<unsigned long> pixels = look.Pixels(window, shot);
        EXPECT_FALSE(pixels.empty());
        if (pixels.empty()) return false;
        unsigned long corner_pixel = pixels[(shot.height - 4) * shot.width + 4];
        EXPECT_LT(corner_pixel >> 16, 0x40u) << std::hex << corner_pixel;
        EXPECT_GT(corner_pixel & 0xff, 0x60u) << std::hex << corner_pixel;
        // and filling the window from edge to edge: the light grey bar at
        // the left, the blue one at the right, a third of the way down
        unsigned long left = pixels[shot.height / 3 * shot.width + 2];
        unsigned long right = pixels[shot.height / 3 * shot.width + shot.width - 3];
        EXPECT_GT((left >> 16) & 0xff, 0xa0u) << std::hex << left;
        EXPECT_GT(left & 0xff, 0xa0u) << std::hex << left;
        EXPECT_LT((right >> 16) & 0xff, 0x40u) << std::hex << right;
        EXPECT_GT(right & 0xff, 0xa0u) << std::hex << right;
      }
      return false;
    });
    EXPECT_EQ(run.result.status, 0) << name << "\n" << run.result.err;
    EXPECT_EQ(run.result.err, FileLine(c.clip));
  }
}

// Phones store their pictures sideways and say which way is up: the
// window takes the upright shape, and shows the picture as ffmpeg turns it
// upright itself. The stored picture is red on its left half and blue on
// its right; turned a quarter, one colour is on top and the other below.
TEST_P(WithAndWithoutManager, APictureStoredSidewaysShowsUpright) {
  Desktop desktop(GetParam(), "1280x1024x24");
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  const std::string folder = TestFolder() + "/sideways";
  fs::create_directories(folder);
  const std::string turned = MakeSidewaysClip(folder), upright = folder + "/upright";
  ASSERT_FALSE(turned.empty());
  // ffmpeg turns the picture upright as it decodes
  ChildOptions ffmpeg;
  ffmpeg.argv = {"ffmpeg",    "-nostdin", "-loglevel", "error",    "-y",       "-i",    turned,
                 "-frames:v", "1",        "-f",        "rawvideo", "-pix_fmt", "rgb24", upright};
  ffmpeg.limit = milliseconds(60000);
  ASSERT_EQ(RunChild(ffmpeg).status, 0);
  std::ifstream raw(upright, std::ios::binary);
  std::string rgb((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgb.size(), 180u * 320 * 3);
  // red or blue, at a point a fraction of the way down the middle
  auto redder = [](unsigned long r, unsigned long b) { return r > b; };
  const bool red_on_top = redder(uint8_t(rgb[(80 * 180 + 90) * 3]), uint8_t(rgb[(80 * 180 + 90) * 3 + 2]));
  ASSERT_NE(red_on_top, redder(uint8_t(rgb[(240 * 180 + 90) * 3]), uint8_t(rgb[(240 * 180 + 90) * 3 + 2])));
  PlayerRun run = PlayAndLook(desktop.display(), turned, [&](const std::string& found, int) {
    Look look(desktop.display());
    unsigned long window = WindowId(found);
    PixelSize size = look.Size(window);
    EXPECT_EQ(size.width * 1000 + size.height, 180 * 1000 + 320) << size.width << "x" << size.height;
    PixelSize shot;
    std::vector<unsigned long> pixels = look.Pixels(window, shot);
    EXPECT_FALSE(pixels.empty());
    if (pixels.empty() || shot.width < 2 || shot.height < 4) return false;
    unsigned long top = pixels[(shot.height / 4) * shot.width + shot.width / 2];
    unsigned long bottom = pixels[(shot.height * 3 / 4) * shot.width + shot.width / 2];
    EXPECT_EQ(redder(top >> 16, top & 0xff), red_on_top) << std::hex << top;
    EXPECT_EQ(redder(bottom >> 16, bottom & 0xff), !red_on_top) << std::hex << bottom;
    return false;
  });
  EXPECT_EQ(run.result.status, 0) << run.result.err;
}

// Escape and q close the window as its close box does.
TEST_P(WithAndWithoutManager, EscapeAndQCloseTheWindow) {
  for (const char* key : {"Escape", "q"}) {
    Desktop desktop(GetParam());
    if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
    milliseconds pressed{0};
    PlayerRun run = PlayAndLook(
        desktop.display(), TestClips().long_movie,
        [&](const std::string& window, int) {
          PressKey(desktop.display(), window, key);
          return true;
        },
        &pressed);
    EXPECT_FALSE(run.result.timed_out) << key;
    EXPECT_EQ(run.result.status, 0) << key;
    EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie)) << key;
    EXPECT_LT(run.result.took - pressed, Bound(kEndsAfterLoss)) << key << ": the clip lasts 60 s";
  }
}

// f and a double click ask the window manager for full screen and back,
// where the picture is scaled to the screen and letterboxed on black.
TEST(FullScreen, FAndADoubleClickToggleIt) {
  Desktop desktop(Manager::kOpenbox);
  if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
  const std::string& display = desktop.display();
  // Waits for the window manager to have made the window full screen or not.
  auto becomes = [&](unsigned long window, bool full) {
    Look look(display);
    auto start = std::chrono::steady_clock::now();
    while (look.FullScreen(window) != full && std::chrono::steady_clock::now() - start < kWindowManagerWait)
      std::this_thread::sleep_for(milliseconds(20));
    return look.FullScreen(window) == full;
  };
  PlayerRun run = PlayAndLook(display, TestClips().long_movie, [&](const std::string& found, int) {
    unsigned long window = WindowId(found);
    Look look(display);
    PressKey(display, found, "f");
    EXPECT_TRUE(becomes(window, true)) << "after f";
    // the picture is 4:3 on a 5:4 screen: rows of black above and below
    std::this_thread::sleep_for(Bound(kSettle));
    PixelSize size;
    std::vector<unsigned long> pixels = look.Pixels(window, size);
    EXPECT_EQ(size.width * 10000 + size.height, 1280 * 10000 + 1024);
    if (pixels.size() == 1280u * 1024) {
      EXPECT_EQ(pixels[5 * 1280 + 640], 0u) << "black above";
      EXPECT_EQ(pixels[1018 * 1280 + 640], 0u) << "black below";
      EXPECT_GT(pixels[512 * 1280 + 5] & 0xff, 0xa0u) << "the white bar at the left edge";
      EXPECT_GT(pixels[512 * 1280 + 1274] & 0xff, 0xa0u) << "the blue bar at the right edge";
    }
    PressKey(display, found, "f");
    EXPECT_TRUE(becomes(window, false)) << "after f again";
    RunOn(display,
          {"xdotool", "mousemove", "--window", found, "20", "20", "click", "--repeat", "2", "--delay", "50", "1"});
    EXPECT_TRUE(becomes(window, true)) << "after a double click";
    return false;
  });
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie));
}

// The window shows its last picture until it goes: watched from the moment
// it shows until it is gone, it is never all black after a picture.
TEST_P(WithAndWithoutManager, TheLastPictureStaysUntilTheWindowGoes) {
  for (const std::string& clip : {TestClips().movie, TestClips().video_only, TestClips().short_ogg}) {
    Desktop desktop(GetParam());
    if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
    std::atomic<bool> ended{false};
    int pictures = 0, blacks_after = 0;
    std::thread watch([&] {
      Look look(desktop.display());
      unsigned long window = 0;
      while (!ended && !window) {
        std::vector<std::string> found = FindVideoWindows(desktop.display());
        if (!found.empty()) window = WindowId(found.front());
      }
      for (;;) {
        PixelSize size;
        std::vector<unsigned long> pixels = look.Pixels(window, size);
        if (pixels.empty() && (ended || pictures > 0)) break;
        bool black = !pixels.empty();
        for (unsigned long pixel : pixels) black = black && pixel == 0;
        if (!black && !pixels.empty()) ++pictures;
        if (black && pictures > 0) ++blacks_after;
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    PlayerRun run = RunPlayer(Target::kX, Case{{clip}, 0, {}, {}, kLinux, {{"DISPLAY", desktop.display()}}});
    ended = true;
    watch.join();
    EXPECT_EQ(run.result.status, 0) << clip;
    EXPECT_GT(pictures, 0) << clip;
    EXPECT_EQ(blacks_after, 0) << clip << ": black before the window went";
  }
}

// The ways a window's connection goes away under the player.
enum class Loss {
  kWindowDestroyed,  // another client destroys the window
  kClientKilled,     // the server closes the connection that made it
  kServerGone,       // the X server itself dies
};

const char* Name(Loss loss) {
  switch (loss) {
    case Loss::kWindowDestroyed:
      return "window destroyed";
    case Loss::kClientKilled:
      return "client killed";
    case Loss::kServerGone:
      return "server gone";
  }
  return "?";
}

void Inflict(Loss loss, PrivateXServer& server, const std::string& window) {
  switch (loss) {
    case Loss::kWindowDestroyed:
      RunOn(server.display(), {"xdotool", "windowclose", window});
      break;
    case Loss::kClientKilled:
      RunOn(server.display(), {"xdotool", "windowkill", window});
      break;
    case Loss::kServerGone:
      server.Kill();
      break;
  }
}

// A run whose window, or its connection, is taken away once it has shown
// for `after`; the result, and how long the run went on after the loss.
struct LossRun {
  Case c;
  PlayerRun run;
  bool inflicted = false;
  milliseconds after_loss{0};
};

LossRun PlayAndLose(const std::string& arg, bool dialog, Loss loss, milliseconds after) {
  LossRun lost;
  PrivateXServer server;
  if (server.display().empty()) return lost;
  milliseconds shown{-1}, at{0};
  // the dialog is left to the loss
  lost.c = {
      .args = {arg}, .env = {{"DISPLAY", server.display()}}, .leeway = Leeway::kTheirWordsAfter, .within = kRunBound};
  Act act = [&](const Running& now) {
    milliseconds elapsed = now.elapsed;
    if (lost.inflicted) return false;
    std::vector<std::string> windows = dialog ? FindWindows(server.display(), kDialogTitle) : now.video_windows;
    if (windows.empty()) return false;
    if (shown.count() < 0) shown = elapsed;
    if (elapsed - shown < after) return false;
    Inflict(loss, server, windows.front());
    lost.inflicted = true;
    at = elapsed;
    return false;
  };
  lost.run = RunPlayer(Target::kX, lost.c, act);
  lost.after_loss = lost.run.result.took - at;
  return lost;
}

// However the video window or its connection goes, the run ends as when
// the user closes the window: at once, with status 0 and nothing said.
TEST(LostConnections, TheVideoWindowGoneEndsTheRunAsClosingItDoes) {
  for (Loss loss : {Loss::kWindowDestroyed, Loss::kClientKilled, Loss::kServerGone}) {
    // shown a while, so that the clip is playing, not being opened
    LossRun lost = PlayAndLose(TestClips().long_movie, false, loss, Bound(kSettle));
    if (!lost.inflicted && lost.run.result.took.count() == 0) GTEST_SKIP() << "Xvfb cannot start";
    SCOPED_TRACE(Name(loss));
    EXPECT_TRUE(lost.inflicted);
    // nothing said, not even by Xlib
    lost.c.leeway = Leeway::kNone;
    Expect(Target::kX, lost.c, lost.run);
    EXPECT_LT(lost.after_loss, Bound(kEndsAfterLoss)) << "the clip lasts 60 s";
  }
}

// A dialog whose connection goes returns, and the run ends as it does
// after that dialog: 0 after a file that cannot be played, -1 after a path
// that cannot be converted.
TEST(LostConnections, ADialogsConnectionGoneEndsTheDialog) {
  const struct {
    std::string arg;
    int status;
  } cases[] = {
      {TestClips().folder + "/missing.ogg", 0}, {"\xff.ogg", 255},  // not UTF-8
  };
  for (const auto& c : cases) {
    for (Loss loss : {Loss::kClientKilled, Loss::kServerGone}) {
      LossRun lost = PlayAndLose(c.arg, true, loss, milliseconds(0));
      if (!lost.inflicted && lost.run.result.took.count() == 0) GTEST_SKIP() << "Xvfb cannot start";
      const ChildResult& result = lost.run.result;
      EXPECT_TRUE(lost.inflicted) << c.arg << ", " << Name(loss);
      EXPECT_FALSE(result.timed_out) << c.arg << ", " << Name(loss);
      EXPECT_EQ(result.status, c.status) << c.arg << ", " << Name(loss) << "\n" << result.err;
      EXPECT_LT(lost.after_loss, Bound(kEndsAfterLoss)) << c.arg << ", " << Name(loss);
    }
  }
}

// The sinks that scale (XVideo, OpenGL) take the window's size from the
// picture with its pixel aspect applied, which for this clip is 65536 rows,
// more than the X protocol carries. The player picks those sinks only for
// hardware this machine may not have, so the window is tried here on its
// own, with the OpenGL sink in software.
TEST(WindowSize, AScalingSinksWindowFitsHoweverTallThePicture) {
  PrivateXServer server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
  const char* before = getenv("DISPLAY");
  std::string saved = before ? before : "";
  setenv("DISPLAY", server.display().c_str(), 1);
  std::string uri = "file://" + TestSizeClips().tall;
  GstElement* sink = gst_element_factory_make("glimagesink", nullptr);
  if (sink) gst_object_ref_sink(sink);
  std::unique_ptr<XVideoWindow> window = XVideoWindow::Open();
  bool opened = sink && window && gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
  GstElement* playbin = opened ? gst_element_factory_make("playbin", nullptr) : nullptr;
  bool prerolled = false;
  if (playbin) {
    GstElement* video = window->HandTo(playbin, sink, true);
    sink = nullptr;
    g_object_set(playbin, "uri", uri.c_str(), "video-sink", video, "audio-sink",
                 gst_element_factory_make("fakesink", nullptr), nullptr);
    gst_object_unref(video);
    gst_element_set_state(playbin, GST_STATE_PAUSED);
    prerolled = gst_element_get_state(playbin, nullptr, nullptr, 20 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    if (prerolled) {
      window->Show("tall.ogg");
      Look look(server.display());
      std::vector<std::string> found = FindVideoWindows(server.display());
      ASSERT_EQ(found.size(), 1u);
      PixelSize size = look.Size(WindowId(found.front()));
      EXPECT_EQ(size.height, 1024);
      EXPECT_LE(size.width, 1);
    }
    window->Hide();
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
  }
  if (sink) {
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
  }
  window.reset();
  if (saved.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", saved.c_str(), 1);
  if (!opened) GTEST_SKIP() << "no OpenGL sink here";
  EXPECT_TRUE(prerolled);
}

}  // namespace
