// The built player where its surroundings work against it: stopped and
// continued by the shell, a display that takes connections and never
// answers, a window made huge by another client, a dialog with no session
// bus, too little memory or too few descriptors. Each run ends as its row
// says, in bounded time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough to be stopped well inside, on a machine slow to start it.
constexpr int kLongClipSeconds = 5;
// How long into the play the player is stopped, and for how long.
constexpr milliseconds kStopAfter{1500};

class Environment : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (target() == Target::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  }
  Target target() const { return GetParam(); }
};

// A movie of kLongClipSeconds, made once in the test's folder.
const std::string& LongClip() {
  static const std::string path = [] {
    gst_init(nullptr, nullptr);
    std::string file = TestFolder() + "/five-seconds.ogg";
    std::string seconds = std::to_string(kLongClipSeconds);
    std::string failed = Encode(
        "oggmux name=mux ! filesink location=\"" + file +
        "\" videotestsrc num-buffers=" + std::to_string(kLongClipSeconds * 25) +
        " ! video/x-raw,width=160,height=120,framerate=25/1 ! theoraenc ! queue ! mux. audiotestsrc volume=0.1 "
        "num-buffers=" +
        std::to_string(kLongClipSeconds * 125 / 4) + " ! audio/x-raw,rate=32000,channels=1 ! vorbisenc ! queue ! mux.");
    return failed.empty() ? file : "";
  }();
  return path;
}

// Whether the player's pipeline has begun to stream: GStreamer names its
// streaming threads after their pads ("multiqueue0:src").
bool Streaming(int pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.find(":src") != std::string::npos) return true;
  }
  return false;
}

// Stops the player kStopAfter into the play (from its window's showing,
// where it has one) and continues it `stopped_for` later, as Ctrl-Z and
// `fg` do. Not scaled: the stop must come well inside the clip however busy the
// machine, and where it comes late the run still ends as the row says.
Act StopAndContinue(milliseconds stopped_for) {
  std::optional<milliseconds> playing, stopped;
  return [playing, stopped, stopped_for](const Running& running) mutable {
    bool started = running.display.empty() ? Streaming(running.pid) : !running.video_windows.empty();
    if (!playing && started) playing = running.elapsed;
    if (!playing) return false;
    if (!stopped) {
      if (running.elapsed - *playing < kStopAfter) return false;
      kill(running.pid, SIGSTOP);
      stopped = running.elapsed;
      return false;
    }
    if (running.elapsed - *stopped < stopped_for) return false;
    kill(running.pid, SIGCONT);
    return true;
  };
}

// Continued, it plays the rest of the movie rather than skip to its end,
// however long it was stopped: no watchdog counts the stop.
TEST_P(Environment, StoppedAndContinuedPlaysOnFromWhereItStopped) {
  ASSERT_FALSE(LongClip().empty()) << "the clip cannot be made";
  for (milliseconds stopped_for : {milliseconds(3000), milliseconds(20000)}) {
    SCOPED_TRACE(stopped_for.count());
    // the clip's length less what its first and last frames leave out
    Case c = {{LongClip()}, 0, {}, milliseconds(kLongClipSeconds * 1000 - 200) + stopped_for};
    c.video = true;
    c.within = milliseconds(kLongClipSeconds * 1000) + Bound(milliseconds(8000));
    PlayerRun run = Check(target(), c, StopAndContinue(stopped_for));
    EXPECT_TRUE(run.acted) << "the player was not continued";
  }
}

// Matroska with a subtitle stream and nothing else, made once by ffmpeg;
// "" when it cannot be.
const std::string& SubtitlesAlone() {
  static const std::string path = [] {
    std::string srt = TestFolder() + "/words.srt", file = TestFolder() + "/subtitles-alone.mkv";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,500\nFirst words\n\n2\n00:00:01,500 --> 00:00:03,000\nLast\n";
    ChildOptions make;
    make.argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", srt, "-c:s", "srt", file};
    make.limit = Bound(milliseconds(30000));
    return RunChild(make).status == 0 ? file : "";
  }();
  return path;
}

// With a display playbin refuses subtitles with nothing to show them on;
// without one the same failure is told, rather than a play that never ends.
TEST_P(Environment, SubtitlesAloneAreRefusedWithOrWithoutADisplay) {
  ASSERT_FALSE(SubtitlesAlone().empty()) << "the file cannot be made";
  std::string text = NamedIfItFits(
      "\"" + SubtitlesAlone() + "\" cannot be played: Can't play a text file without video or visualizations.",
      "The file cannot be played: Can't play a text file without video or visualizations.");
  Check(target(), {{SubtitlesAlone()}, 0, Shown{text}});
}

// Too few descriptors for GStreamer is said as such, before it would fail
// inside with hundreds of assertions and end the process.
TEST_P(Environment, TooFewDescriptorsAreSaid) {
  std::string movie = TestClips().movie;
  Case c = {
      {movie},
      0,
      Shown{NamedIfItFits("Too many files are open to play \"" + movie + "\": the limit on open files is too low.",
                          "Too many files are open to play this movie: the limit on open files is too low.")},
      {},
      kLinux,
      // nor GStreamer's registry rewritten by a scanner that is short of them too
      {{"GST_REGISTRY_UPDATE", "no"}}};
  c.wrapper = {"sh", "-c", "ulimit -n 16 && exec \"$0\" \"$@\""};
  Check(target(), c);
}

INSTANTIATE_TEST_SUITE_P(Targets, Environment, testing::ValuesIn(LinuxTargets()),
                         [](const testing::TestParamInfo<Target>& param_info) { return TargetName(param_info.param); });

// An X display on 127.0.0.1 that takes connections and never answers, as
// a hung server does, or one behind a firewall that drops what it is sent;
// "" when no port of the displays tried is free.
class SilentXDisplay {
 public:
  SilentXDisplay() {
    for (int number = 180; number < 280 && name_.empty(); ++number) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 64) == 0) {
        fd_ = fd;
        name_ = "127.0.0.1:" + std::to_string(number);
      } else {
        close(fd);
      }
    }
  }
  ~SilentXDisplay() {
    if (fd_ >= 0) close(fd_);
  }
  SilentXDisplay(const SilentXDisplay&) = delete;
  SilentXDisplay& operator=(const SilentXDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// Such a display is no display: the movie plays without a window, a
// dialog is written on stderr.
TEST(EnvironmentDisplays, ADisplayThatNeverAnswersIsNoDisplay) {
  SilentXDisplay silent;
  if (silent.name().empty()) GTEST_SKIP() << "no free port for a display on 127.0.0.1";
  std::string missing = TestFolder() + "/missing.ogg";
  std::map<std::string, std::string> env = {{"DISPLAY", silent.name()}};
  Check(Target::kNone, {{TestClips().movie}, 0, {}, milliseconds(1800), kLinux, env});
  Check(Target::kNone,
        {{missing},
         0,
         Shown{NamedIfItFits("The file \"" + missing + "\" cannot be found.", "The file cannot be found.")},
         {},
         kLinux,
         env});
}

// A second of 1080p H.264, whose decoder is in GStreamer's largest plugin,
// made once by ffmpeg; "" when it cannot be.
const std::string& Hd264() {
  static const std::string path = [] {
    std::string file = TestFolder() + "/hd.mp4";
    ChildOptions make;
    make.argv = {
        "ffmpeg", "-loglevel", "error", "-y",      "-f",      "lavfi",     "-i",       "testsrc2=s=1920x1080:r=25",
        "-t",     "1",         "-c:v",  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        file};
    make.limit = Bound(milliseconds(60000));
    return RunChild(make).status == 0 ? file : "";
  }();
  return path;
}

// An address space too small for the player, at each size from too small
// for the dialog's toolkit to just too small for the decoder (which from
// about 600 MB is loaded and plays), is told as memory run out: never a
// crash, a hang, or a decoder missing. GStreamer warns of a plugin it
// cannot load before the dialog's line.
TEST(EnvironmentLimits, TooLittleMemoryIsSaid) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer maps more address space than any limit that shows this leaves";
#endif
  ASSERT_FALSE(Hd264().empty()) << "the clip cannot be made";
  const struct {
    Target target;
    const char* kilobytes;  // as `ulimit -v` takes it
    bool on_stderr;         // where the words go on X: too little for the dialog's toolkit
  } rows[] = {
      {Target::kNone, "100000", false}, {Target::kNone, "150000", false}, {Target::kNone, "200000", false},
      {Target::kNone, "300000", false}, {Target::kNone, "450000", false}, {Target::kX, "100000", true},
      {Target::kX, "200000", false},    {Target::kX, "300000", false},    {Target::kX, "390000", false},
  };
  std::string said =
      std::string(kDialogOnStderr) + NamedIfItFits("There is not enough memory to play \"" + Hd264() + "\".",
                                                   "There is not enough memory to play this movie.");
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("ulimit -v ") + row.kilobytes + " on " + TargetName(row.target));
    if (row.target == Target::kX && TestDisplay().empty()) continue;
    Case c = {{Hd264()}, 0, {}, {}, kLinux, {{"GST_REGISTRY_UPDATE", "no"}}};
    c.wrapper = {"sh", "-c", std::string("ulimit -v ") + row.kilobytes + " && exec \"$0\" \"$@\""};
    // a dialog shown on X is closed, and counted, only where GStreamer's
    // words cannot come
    bool shown = row.target == Target::kX && !row.on_stderr;
    if (shown) c.shown = Shown{kAnyText};
    c.leeway = shown ? Leeway::kNone : Leeway::kTheirWordsAfter;
    c.within = milliseconds(20000);
    PlayerRun run = Check(row.target, c);
    const std::string& err = run.result.err;
    if (!shown) {
      EXPECT_EQ(err.substr(err.size() - std::min(said.size(), err.size())), said) << err;
      EXPECT_EQ(run.dialogs, row.on_stderr ? 0 : 1) << err;
    }
  }
}

// The processes whose environment holds `entry`, as NAME=VALUE.
std::set<int> ProcessesWith(const std::string& entry) {
  std::set<int> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(process.path() / "environ");
    for (std::string line; std::getline(environ, line, '\0');)
      if (line == entry) found.insert(std::stoi(name));
  }
  return found;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& file : fs::recursive_directory_iterator(folder, error)) files.push_back(file.path());
  return files;
}

// GTK, with no bus named, would start one through the display and an
// accessibility bus on it, and leave them running when the player ends.
TEST(EnvironmentOnX, ADialogWithoutASessionBusStartsAndWritesNothing) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  std::string home = TestFolder() + "/no-bus-home", runtime = TestFolder() + "/no-bus-runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  // a path that cannot be converted shows its dialog before GStreamer,
  // which would keep its registry in HOME, is started
  Case c = {{"bad-\xff.ogg"},
            255,
            Shown{"The path holds bytes that are not valid in the locale's character set.\n", 0},
            {},
            kLinux,
            {{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"DBUS_SESSION_BUS_ADDRESS", ""}}};
  Check(Target::kX, c);
  EXPECT_EQ(ProcessesWith("HOME=" + home), std::set<int>{}) << "processes were left running";
  for (int pid : ProcessesWith("HOME=" + home)) kill(pid, SIGKILL);
  EXPECT_EQ(FilesIn(home), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(runtime), std::vector<std::string>{});
}

// A socket at `path` that takes connections and never says a word, as a
// stopped bus daemon does; closed with the object.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// GTK's accessibility bridge asks the session bus for the accessibility
// bus and waits for the answer with no bound: the dialog shows, and is
// closed, whether the bus is named or found in the runtime folder.
TEST(EnvironmentOnX, ADialogUnderASessionBusThatNeverAnswersShows) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  std::string runtime = TestFolder() + "/silent-bus-runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  SilentSocket bus(runtime + "/bus");
  ASSERT_TRUE(bus.listening());
  std::string missing = TestFolder() + "/missing.ogg";
  const struct {
    std::map<std::string, std::string> env;
  } rows[] = {
      {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"}}},
      {.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime}}},
  };
  for (const auto& row : rows) {
    Case c = {{missing},
              0,
              Shown{NamedIfItFits("The file \"" + missing + "\" cannot be found.", "The file cannot be found.")},
              {},
              kLinux,
              row.env};
    c.within = milliseconds(15000);
    Check(Target::kX, c);
  }
}

// GTK reads its settings file to its end as it starts: one that is a FIFO
// would hold the dialog for good, which goes to stderr instead.
TEST(EnvironmentOnX, GtkSettingsThatNeverEndLeaveTheDialogToStderr) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  std::string home = TestFolder() + "/fifo-settings-home";
  fs::create_directories(home + "/.config/gtk-3.0");
  ASSERT_EQ(mkfifo((home + "/.config/gtk-3.0/settings.ini").c_str(), 0600), 0);
  std::string missing = TestFolder() + "/missing.ogg";
  Case c = {{missing},
            0,
            Shown{NamedIfItFits("The file \"" + missing + "\" cannot be found.", "The file cannot be found.")},
            {},
            kLinux,
            {{"DISPLAY", TestDisplay()}, {"HOME", home}, {"XDG_CONFIG_HOME", ""}}};
  c.within = milliseconds(15000);
  Check(Target::kNone, c);
}

// As another client may: the window made as large as the protocol lets
// it be, a while after it has shown.
Act MakeWindowHuge() {
  std::optional<milliseconds> shown;
  return [shown](const Running& running) mutable {
    if (running.video_windows.empty()) return false;
    if (!shown) shown = running.elapsed;
    if (running.elapsed - *shown < milliseconds(500)) return false;
    ChildOptions resize;
    resize.argv = {"xdotool", "windowsize", running.video_windows.front(), "32767", "32767"};
    resize.env = {{"DISPLAY", running.display}};
    resize.limit = Bound(milliseconds(10000));
    return RunChild(resize).status == 0;
  };
}

TEST(EnvironmentOnX, AWindowMadeHugeByAnotherClientPlaysOn) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  ASSERT_FALSE(LongClip().empty()) << "the clip cannot be made";
  Case c = {{LongClip()}, 0, {}, milliseconds(kLongClipSeconds * 1000 - 200)};
  c.video = true;
  PlayerRun run = Check(Target::kX, c, MakeWindowHuge());
  EXPECT_TRUE(run.acted) << "the window was not resized";
}

}  // namespace
