// The video window and the dialogs as X clients among others, each run on
// a private X server of its own, with a window manager of the test's own
// (openbox, and for the window's place and size every one in the table) or
// without one: what the window says it is, its size and place, its keys,
// full screen, its last picture, and its connection lost in every way one
// can be.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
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
// How often a starting window manager is given a new window to take.
constexpr milliseconds kProbeAgain{250};
// How long a run may take at most before it counts as hung: the clips last
// a minute, and each test ends its run well before.
constexpr milliseconds kRunBound{30000};

// A window manager the tests start, or none.
struct Manager {
  std::string name;                  // as the tests' names have it
  std::vector<std::string> command;  // empty: no window manager
  // It tiles: it sizes every window itself, and says neither where windows
  // may go (_NET_WORKAREA) nor how large its frames are.
  bool tiles = false;
  // It starts a bar of its own, a dock window, which is waited for.
  bool bar = false;
};

// Every window manager the tests start, each with its own default
// settings, and none.
const Manager kManagers[] = {
    {.name = "Bare", .command = {}},
    {.name = "Openbox", .command = {"openbox", "--sm-disable"}},
    {.name = "Fluxbox", .command = {"fluxbox"}},
    // Debian's default configuration, its bar at the bottom, less the
    // programs it starts for a session, which would outlive the test: dex
    // starts every autostart entry (a sound server among them), and a
    // screen locker
    {.name = "I3",
     .command = {"sh", "-c", "grep -v '^exec' /etc/i3/config >\"$HOME/i3-config\" && exec i3 -c \"$HOME/i3-config\""},
     .tiles = true,
     .bar = true},
    {.name = "IceWM", .command = {"icewm"}},
    // its settings come from xfconf, on a session bus; its compositor,
    // which draws shadows at a cost and places nothing, is left off
    {.name = "Xfwm4", .command = {"dbus-run-session", "--", "xfwm4", "--compositor=off"}},
};
const Manager& kBare = kManagers[0];
const Manager& kOpenbox = kManagers[1];

// Runs `command` with DISPLAY set to `display`; its exit status.
int RunOn(const std::string& display, const std::vector<std::string>& command) {
  ChildOptions options;
  options.argv = command;
  options.env["DISPLAY"] = display;
  options.limit = milliseconds(10000);
  return RunChild(options).status;
}

// A window manager on a display, in a home of its own, started by the
// constructor and killed, with all it started, by the destructor;
// running() is false when it did not start managing windows (and showing
// its bar) in time. It is running once it has taken a window of the
// test's: openbox says it is the manager before it takes windows, and
// never takes one mapped in between, so another is mapped every so often.
class WindowManager {
 public:
  WindowManager(const Manager& manager, const std::string& display) {
    // in the test's folder, which is emptied after the test should a
    // helper the manager started still write into it (fluxbox's)
    std::string home = TestFolder() + "/wm-XXXXXX";
    if (!mkdtemp(home.data())) return;
    home_ = home;
    fs::create_directory(home_ + "/runtime");
    fs::permissions(home_ + "/runtime", fs::perms::owner_all);
    ServerOptions options;
    options.argv = manager.command;
    // GTK's accessibility bus (xfwm4's) would outlive it; the desktop's
    // session bus is not its
    options.env = EnvironmentWith({{"DISPLAY", display},
                                   {"HOME", home_},
                                   {"XDG_CONFIG_HOME", home_ + "/config"},
                                   {"XDG_CACHE_HOME", home_ + "/cache"},
                                   {"XDG_RUNTIME_DIR", home_ + "/runtime"},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
    pid_ = StartServer(options);
    Look look(display);
    std::vector<unsigned long> probes;  // gone with the look
    auto start = std::chrono::steady_clock::now(), probed = start;
    while (pid_ > 0 && look.ok() && std::chrono::steady_clock::now() - start < Bound(kWindowManagerWait)) {
      auto now = std::chrono::steady_clock::now();
      if (!look.Longs(look.root(), "_NET_SUPPORTING_WM_CHECK").empty() &&
          (probes.empty() || now - probed > kProbeAgain)) {
        probes.push_back(look.AddWindow(1, false));
        probed = now;
      }
      bool taken = false;
      for (unsigned long probe : probes) taken = taken || !look.Longs(probe, "WM_STATE").empty();
      if (taken && (!manager.bar || !look.Docks().empty())) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ~WindowManager() {
    // killed, with all it started, rather than asked to end: fluxbox asked
    // at the wrong moment hangs in its signal handler, and xfwm4's
    // settings daemon writes into the home as it ends
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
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

// A private X server, with a window manager on it when asked.
struct Desktop {
  explicit Desktop(const Manager& which, const std::string& screen = "1280x1024x24")
      : name(which.name),
        server(screen),
        manager(!which.command.empty() && !server.display().empty()
                    ? std::make_unique<WindowManager>(which, server.display())
                    : nullptr) {}
  // The reason to skip the test, or none.
  std::string Missing() const {
    if (server.display().empty()) return "Xvfb cannot start";
    if (manager && !manager->running()) return name + " cannot start";
    return "";
  }
  const std::string& display() const { return server.display(); }

  std::string name;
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

void PrintTo(const Manager& manager, std::ostream* out) { *out << manager.name; }

std::string ManagerName(const testing::TestParamInfo<Manager>& param_info) { return param_info.param.name; }

class WithAndWithoutManager : public testing::TestWithParam<Manager> {};

INSTANTIATE_TEST_SUITE_P(Desktops, WithAndWithoutManager, testing::Values(kBare, kOpenbox), ManagerName);

// The installed icon drawn `side` pixels square by rsvg-convert, as
// _NET_WM_ICON holds pixels: ARGB, not premultiplied; empty when it cannot
// be drawn or read.
std::vector<unsigned long> InstalledIcon(int side) {
  std::string png = TestFolder() + "/icon-" + std::to_string(side) + ".png";
  ChildOptions options;
  options.argv = {"rsvg-convert", "-w", std::to_string(side), "-h", std::to_string(side), "-o", png, TOLVENIK_ICON};
  options.limit = Bound(std::chrono::seconds(20));
  ChildResult drawn = RunChild(options);
  if (drawn.status != 0) return {};
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  std::vector<unsigned long> pixels;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(surface) == side &&
      cairo_image_surface_get_height(surface) == side) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        uint32_t pixel = reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface))[x];
        unsigned long alpha = pixel >> 24, argb = alpha << 24;
        for (int shift : {16, 8, 0})
          if (alpha) argb |= ((((pixel >> shift) & 0xff) * 255 + alpha / 2) / alpha) << shift;
        pixels.push_back(argb);
      }
  }
  cairo_surface_destroy(surface);
  return pixels;
}

// Every pixel of the window's icon within a rounding of the installed one's.
void ExpectInstalledIcon(int side, const std::vector<unsigned long>& pixels) {
  std::vector<unsigned long> installed = InstalledIcon(side);
  ASSERT_EQ(installed.size(), pixels.size()) << "the installed icon drawn at " << side;
  const int kRounding = 3;  // a channel, from premultiplying and back
  int unlike = 0;
  for (size_t i = 0; i < pixels.size(); ++i)
    for (int shift : {24, 16, 8, 0})
      if (std::abs(int(pixels[i] >> shift & 0xff) - int(installed[i] >> shift & 0xff)) > kRounding) {
        if (++unlike <= 3)
          ADD_FAILURE() << "at " << side << ": pixel (" << i % side << ", " << i / side << ") is " << std::hex
                        << pixels[i] << ", the installed icon's " << installed[i];
        break;
      }
  EXPECT_EQ(unlike, 0) << "pixels unlike the installed icon's at " << side;
}

// What a desktop needs to name, group and show the window: its class, its
// machine and process, and an icon at the two sizes panels use, the
// installed icon's pixels.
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
      std::vector<unsigned long> pixels;
      for (long i = 0; i < icon[at] * icon[at + 1]; ++i) pixels.push_back(icon[at + 2 + i] & 0xffffffff);
      ExpectInstalledIcon(int(icon[at]), pixels);
    }
    EXPECT_EQ(sides, (std::vector<int>{32, 64}));
    return false;
  });
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie));
}

// Where the picture lies in a window's pixels: the smallest part that holds
// every pixel that is not black, as the test pattern's bars are not.
Look::Area PictureIn(const std::vector<unsigned long>& pixels, PixelSize shot) {
  int left = shot.width, top = shot.height, right = -1, bottom = -1;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      unsigned long pixel = pixels[size_t(y) * shot.width + x];
      if ((pixel >> 16) < 0x30 && ((pixel >> 8) & 0xff) < 0x30 && (pixel & 0xff) < 0x30) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  if (right < 0) return {{0, 0}, {0, 0}};
  return {{left, top}, {right - left + 1, bottom - top + 1}};
}

bool Overlap(const Look::Area& a, const Look::Area& b) {
  return a.origin.width < b.origin.width + b.size.width && b.origin.width < a.origin.width + a.size.width &&
         a.origin.height < b.origin.height + b.size.height && b.origin.height < a.origin.height + a.size.height;
}

std::string Said(const Look::Area& area) {
  return std::to_string(area.size.width) + "x" + std::to_string(area.size.height) + " at " +
         std::to_string(area.origin.width) + "," + std::to_string(area.origin.height);
}

// A picture too large for the screen opens scaled down so that the window
// and the window manager's frame around it fill the work area, wherever its
// panels leave it and whichever manager places it, its shape kept (the
// pixel aspect applied); one that fits, at its own size. A manager that
// tiles sizes the window itself: the picture keeps its shape inside, and
// the window stays off the manager's bar.
struct SizeCase {
  const char* name;  // the test's name
  const std::string& (*clip)();
  std::string screen;
  double shape;  // width / height, as seen
  bool fits;
  bool pattern;  // videotestsrc's bars, whose pixels are looked at
};

const std::string& BigClip() { return TestSizeClips().big; }
const std::string& WideClip() { return TestSizeClips().wide; }
const std::string& TallClip() { return TestSizeClips().tall; }
const std::string& SmallClip() { return TestClips().long_movie; }  // long enough to look at however slow the build

const SizeCase kSizeCases[] = {
    {.name = "Big", .clip = BigClip, .screen = "1280x1024x24", .shape = 2000.0 / 1500, .fits = false, .pattern = true},
    {.name = "Wide", .clip = WideClip, .screen = "1280x720x24", .shape = 1920.0 / 1080, .fits = false, .pattern = true},
    {.name = "Tall",
     .clip = TallClip,
     .screen = "1280x1024x24",
     .shape = 16.0 / (1024 * 64),
     .fits = false,
     .pattern = false},
    {.name = "Fits", .clip = SmallClip, .screen = "1280x1024x24", .shape = 160.0 / 120, .fits = true, .pattern = false},
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class EveryManagerAndSize : public testing::TestWithParam<std::tuple<Manager, SizeCase>> {};

INSTANTIATE_TEST_SUITE_P(Desktops, EveryManagerAndSize,
                         testing::Combine(testing::ValuesIn(kManagers), testing::ValuesIn(kSizeCases)),
                         [](const testing::TestParamInfo<std::tuple<Manager, SizeCase>>& row) {
                           return std::get<0>(row.param).name + "_" + std::get<1>(row.param).name;
                         });

TEST_P(EveryManagerAndSize, TheWindowOpensWithinTheWorkAreaWithThePicturesShape) {
  const Manager& manager = std::get<0>(GetParam());
  const SizeCase& c = std::get<1>(GetParam());
  const std::string& clip = c.clip();
  // as high as a desktop's panel
  const int kPanelRows = 40;
  {
    Desktop desktop(manager, c.screen);
    if (!desktop.Missing().empty()) GTEST_SKIP() << desktop.Missing();
    std::string name = clip + " on " + c.screen;
    // a panel along the top, once the manager keeps windows off it; none
    // keeps them off without a manager
    Look panel(desktop.display());
    if (desktop.manager) {
      unsigned long id = panel.AddWindow(kPanelRows, true);
      auto start = std::chrono::steady_clock::now();
      auto taken = [&] {
        return !panel.Longs(id, "WM_STATE").empty() && (manager.tiles || panel.WorkAreaOrigin().height >= kPanelRows);
      };
      while (!taken() && std::chrono::steady_clock::now() - start < Bound(kWindowManagerWait))
        std::this_thread::sleep_for(milliseconds(20));
      ASSERT_TRUE(taken()) << name << ": the panel";
    }
    PlayerRun run = PlayAndLook(desktop.display(), clip, [&](const std::string& found, int) {
      Look look(desktop.display());
      unsigned long window = WindowId(found);
      PixelSize size = look.Size(window);
      // left, right, top, bottom; none without a window manager, nor from one
      // that tiles
      std::vector<long> frame = look.Longs(window, "_NET_FRAME_EXTENTS", true);
      EXPECT_EQ(frame.size(), desktop.manager && !manager.tiles ? 4u : 0u) << name;
      if (frame.size() != 4) frame = {0, 0, 0, 0};
      Look::Area framed = {{look.Origin(window).width - int(frame[0]), look.Origin(window).height - int(frame[2])},
                           {size.width + int(frame[0] + frame[1]), size.height + int(frame[2] + frame[3])}};
      Look::Area area = {look.WorkAreaOrigin(), look.WorkArea()};
      std::string seen = Said(framed) + " framed in " + Said(area);
      EXPECT_GE(framed.origin.width, area.origin.width) << name << ": " << seen;
      EXPECT_GE(framed.origin.height, area.origin.height) << name << ": " << seen;
      EXPECT_LE(framed.origin.width + framed.size.width, area.origin.width + area.size.width) << name << ": " << seen;
      EXPECT_LE(framed.origin.height + framed.size.height, area.origin.height + area.size.height)
          << name << ": " << seen;
      for (const Look::Area& dock : look.Docks())
        EXPECT_FALSE(Overlap(framed, dock)) << name << ": " << seen << ", a dock " << Said(dock);
      if (!manager.tiles) {
        // the picture's shape, to the pixel that rounding takes
        EXPECT_TRUE(std::abs(size.width - size.height * c.shape) <= 1 ||
                    std::abs(size.height - size.width / c.shape) <= 1)
            << name << ": " << seen;
        if (c.fits) {
          EXPECT_EQ(size.width * 1000 + size.height, 160 * 1000 + 120) << name;
        } else {
          // as large as the work area lets it be
          EXPECT_TRUE(framed.size.width >= area.size.width - 1 || framed.size.height >= area.size.height - 1)
              << name << ": " << seen;
        }
      }
      if (!c.pattern) return false;
      PixelSize shot;
      std::vector<unsigned long> pixels = look.Pixels(window, shot);
      EXPECT_FALSE(pixels.empty()) << name;
      if (pixels.empty()) return false;
      // the picture fills the window one way, with its own shape; the
      // whole window where the manager let the window take that shape
      Look::Area picture = PictureIn(pixels, shot);
      std::string shown = "the picture " + Said(picture) + " in " + Said({{0, 0}, shot});
      EXPECT_TRUE(std::abs(picture.size.width - picture.size.height * c.shape) <= 2 ||
                  std::abs(picture.size.height - picture.size.width / c.shape) <= 2)
          << name << ": " << shown;
      if (manager.tiles)
        EXPECT_TRUE(picture.size.width >= shot.width - 2 || picture.size.height >= shot.height - 2)
            << name << ": " << shown;
      else
        EXPECT_TRUE(picture.size.width >= shot.width - 2 && picture.size.height >= shot.height - 2)
            << name << ": " << shown;
      if (picture.size.width < 8 || picture.size.height < 8) return false;
      // scaled, not cut: the bottom left of the bars is their dark blue
      auto at = [&](int x, int y) {
        return pixels[size_t(picture.origin.height + y) * shot.width + picture.origin.width + x];
      };
      unsigned long corner = at(4, picture.size.height - 4);
      EXPECT_LT(corner >> 16, 0x40u) << name << ": " << std::hex << corner;
      EXPECT_GT(corner & 0xff, 0x60u) << name << ": " << std::hex << corner;
      // the light grey bar at the left, the blue one at the right, a third
      // of the way down
      unsigned long left = at(2, picture.size.height / 3), right = at(picture.size.width - 3, picture.size.height / 3);
      EXPECT_GT((left >> 16) & 0xff, 0xa0u) << name << ": " << std::hex << left;
      EXPECT_GT(left & 0xff, 0xa0u) << name << ": " << std::hex << left;
      EXPECT_LT((right >> 16) & 0xff, 0x40u) << name << ": " << std::hex << right;
      EXPECT_GT(right & 0xff, 0xa0u) << name << ": " << std::hex << right;
      return false;
    });
    EXPECT_EQ(run.result.status, 0) << name << "\n" << run.result.err;
    EXPECT_EQ(run.result.err, FileLine(clip));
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
  Desktop desktop(kOpenbox);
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
