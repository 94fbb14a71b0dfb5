// The built player as a user runs it: on a private X server, where dialogs
// are found by their title and closed with Return, and with no display; or
// the Windows build, under Wine on a private X server. One table of cases
// drives both: where the outcome is the platform's rather than the
// program's, a case says what each platform answers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/clips.h"
#include "tests/wine.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kBanner =
    "DirectShow \x82\xc5 \x93\xae\x89\xe6\x8d\xc4\x90\xb6\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80"
    "\x82\xcc\x8e\xc0\x8c\xb1 Ver.1.00 by Vomu.\n";
const std::string kUsage = kBanner + "Usage: Tolvenik [Movie file]\n";
const std::string kVideoWindow = "ActiveMovie Window";

// The native player on X or with no display, or the Windows one under Wine.
enum class Screen { kX, kNone, kWine };

// The platforms a case is run on.
enum Platforms { kLinux = 1, kWindows = 2, kBoth = kLinux | kWindows };

struct PlayerRun {
  ChildResult result;    // under Wine, err holds the program's lines only
  int dialogs = 0;       // dialogs seen and closed with Return
  std::vector<std::string> texts;  // under Wine, the texts of the dialogs shown
  bool video_window = false;
};

// The environment every run starts from: no sound device, a UTF-8 locale,
// and the display asked for. Wine is given a sound device that plays
// nothing: without any it plays no sound, and a file of sound alone fails.
std::map<std::string, std::string> BaseEnv(Screen screen) {
  std::map<std::string, std::string> env = {{"DISPLAY", screen == Screen::kNone ? "" : TestDisplay()},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"PULSE_SERVER", ""},
                                            {"XDG_RUNTIME_DIR", ""},
                                            {"LC_ALL", "C.UTF-8"},
                                            {"ALSA_CONFIG_PATH", NoSoundConfig()}};
  if (screen == Screen::kWine) {
    env["ALSA_CONFIG_PATH"] = NullSoundConfig();
    for (const auto& [name, value] : TestWinePrefix()) env[name] = value;
  }
  return env;
}

struct Play {
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};
  std::string cwd = {};
  bool close_video = false;  // close the video window once it shows
  milliseconds limit{30000};
};

// Windows's C runtime writes stderr in text mode.
std::string Crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  return crlf;
}

// A dialog as each platform words it: the stand-in's text, and the code
// whose text Windows shows: an HRESULT, or a Win32 error for a path that
// cannot be converted.
struct Shown {
  std::string linux_text;
  uint32_t windows_code;
};

constexpr uint32_t kFileNotFound = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr uint32_t kPathNotFound = 0x80070003;  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
constexpr uint32_t kUnsupportedStream = 0x80040265;  // VFW_E_UNSUPPORTED_STREAM
constexpr uint32_t kCannotRender = 0x80040218;  // VFW_E_CANNOT_RENDER
constexpr uint32_t kInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER

// Where Wine answers otherwise than Windows: its AMGetErrorTextA has no
// texts, only "Error: 0x" and the code; it renders a file of text as
// VFW_E_CANNOT_RENDER where Windows says VFW_E_UNSUPPORTED_STREAM; its
// FormatMessage has wordings of its own; and a file it plays only in part
// renders as VFW_S_PARTIAL_RENDER, which is no failure and so not shown.
std::string WineText(const Shown& shown) {
  if (shown.windows_code == kInsufficientBuffer) return "Insufficient buffer.\r\n";
  uint32_t code = shown.windows_code == kUnsupportedStream ? kCannotRender : shown.windows_code;
  char text[32];
  snprintf(text, sizeof text, "Error: 0x%x", static_cast<unsigned>(code));
  return text;
}
// Its video window only hides when closed: the EC_USERABORT it sends does
// not end WaitForCompletion, so the run goes on to the clip's end.
constexpr bool kWineEndsOnUserAbort = false;
// And its GStreamer splitter now and then crashes the process on a host
// thread (SIGSEGV, not a Windows exception) while a graph that has played is
// torn down; such a run is made again, this many times in all at most.
constexpr int kWineAttempts = 6;

PlayerRun PlayOnce(Screen screen, const Play& play) {
  ChildOptions options;
  options.argv = screen == Screen::kWine ? WineCommand(WindowsPlayer()) : std::vector<std::string>{TOLVENIK_PLAYER};
  options.argv.insert(options.argv.end(), play.args.begin(), play.args.end());
  options.env = BaseEnv(screen);
  for (const auto& [name, value] : play.env) options.env[name] = value;
  options.cwd = play.cwd;
  options.limit = play.limit;
  PlayerRun run;
  std::string display = options.env["DISPLAY"];
  std::set<std::string> dialogs;
  if (!display.empty()) {
    options.tick = [&](int) {
      // Return again on a dialog still there: a window can be found before
      // it can take the focus
      for (const std::string& dialog : FindWindows(display, "error message")) {
        dialogs.insert(dialog);
        PressReturn(display, dialog);
      }
      std::vector<std::string> videos = FindWindows(display, kVideoWindow);
      if (videos.empty()) return;
      run.video_window = true;
      if (play.close_video) RequestClose(display, videos.front());
    };
  }
  run.result = RunChild(options);
  run.dialogs = static_cast<int>(dialogs.size());
  if (screen == Screen::kWine) {
    WineErrors errors = SplitWineErrors(run.result.err);
    run.result.err = errors.program;
    run.texts = errors.dialogs;
  }
  return run;
}

PlayerRun Player(Screen screen, const Play& play) {
  PlayerRun run = PlayOnce(screen, play);
  for (int attempt = 1; screen == Screen::kWine && run.result.status == 128 + SIGSEGV && attempt < kWineAttempts;
       ++attempt)
    run = PlayOnce(screen, play);
  return run;
}

std::string FileLine(const std::string& arg) { return kBanner + "file:" + arg + ".\n"; }

class EndToEnd : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    if (GetParam() != Screen::kNone && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
    if (windows()) ASSERT_FALSE(TestWinePrefix().empty()) << "no Wine prefix";
  }
  bool headless() const { return GetParam() == Screen::kNone; }
  bool windows() const { return GetParam() == Screen::kWine; }
  bool RunsOn(Platforms platforms) const { return platforms & (windows() ? kWindows : kLinux); }
  // What the program writes to stderr, with the platform's line ends.
  std::string Err(const std::string& text) const { return windows() ? Crlf(text) : text; }
  // What stderr holds after a dialog: nothing more on X, its text without.
  std::string Dialog(const std::string& text) const { return headless() ? "error message: " + text : ""; }
  std::string Dialog(const Shown& shown) const { return windows() ? "" : Dialog(shown.linux_text); }
  void ExpectDialogs(const PlayerRun& run, int count) const {
    if (!headless()) EXPECT_EQ(run.dialogs, count);
    if (windows()) EXPECT_EQ(run.texts.size(), static_cast<size_t>(count));
  }
  // One dialog, showing `shown`: read back under Wine, on stderr without X.
  void ExpectShown(const PlayerRun& run, const Shown& shown) const {
    ExpectDialogs(run, 1);
    if (windows()) EXPECT_EQ(run.texts, std::vector<std::string>{WineText(shown)});
  }
  const Clips& clips = TestClips();
};

TEST_P(EndToEnd, WithoutArgumentPrintsUsageAndStartsNothing) {
  std::string registry = clips.folder + "/usage-registry.bin";
  PlayerRun run = Player(GetParam(), {{}, {{"GST_REGISTRY_1_0", registry}}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, Err(kUsage));
  EXPECT_EQ(run.result.out, "");
  ExpectDialogs(run, 0);
  EXPECT_FALSE(fs::exists(registry)) << "GStreamer was started";
}

TEST_P(EndToEnd, PlaysAMovieToItsEnd) {
  for (const std::string& movie : {clips.movie, clips.video_only, clips.sound_only}) {
    PlayerRun run = Player(GetParam(), {{movie, "ignored"}});
    EXPECT_EQ(run.result.status, 0) << movie;
    EXPECT_EQ(run.result.err, Err(FileLine(movie))) << movie;
    EXPECT_GE(run.result.took, milliseconds(1800)) << movie << " lasts 2 s";
    EXPECT_LT(run.result.took, milliseconds(10000)) << movie;
    ExpectDialogs(run, 0);
    EXPECT_EQ(run.video_window, !headless() && movie != clips.sound_only) << movie;
  }
}

TEST_P(EndToEnd, TakesPathsAsTheUserTypedThem) {
  fs::path odd = fs::path(clips.folder) / "odd names";
  fs::create_directories(odd);
  // Windows takes the arguments in its code page, and has no ':' in names
  // and no URLs for files
  const struct {
    std::string name;
    Platforms platforms;
  } names[] = {{"with space %s%n%x.ogg", kBoth}, {"a:b.ogg", kLinux},       {"-x.ogg", kBoth},
               {"--help", kBoth},                {"--gst-version", kBoth}, {"\xe5\x8b\x95\xe7\x94\xbb.ogg", kLinux}};
  std::vector<Play> plays;
  for (const auto& name : names) {
    fs::copy_file(clips.sound_only, odd / name.name, fs::copy_options::skip_existing);
    if (RunsOn(name.platforms)) plays.push_back({{name.name}, {}, odd.string()});
  }
  plays.push_back({{"../sound.ogg"}, {}, odd.string()});
  if (RunsOn(kLinux)) {
    plays.push_back({{"file://" + clips.sound_only}});
    // the same name in Shift_JIS, in a Shift_JIS locale
    fs::copy_file(clips.sound_only, odd / "\x93\xae\x89\xe6.ogg", fs::copy_options::skip_existing);
    plays.push_back({{"\x93\xae\x89\xe6.ogg"}, {{"LC_ALL", "ja_JP.SJIS"}}, odd.string()});
  }
  for (const Play& play : plays) {
    PlayerRun run = Player(GetParam(), play);
    EXPECT_EQ(run.result.status, 0) << play.args[0];
    EXPECT_EQ(run.result.err, Err(FileLine(play.args[0]))) << play.args[0];
    EXPECT_GE(run.result.took, milliseconds(1800)) << play.args[0] << " was not played";
    ExpectDialogs(run, 0);
  }
}

TEST_P(EndToEnd, FileThatCannotBeRenderedIsShownAndTheRunEnds) {
  std::string text_file = clips.folder + "/text.mp4";
  if (FILE* file = fopen(text_file.c_str(), "w")) {
    fputs("not a movie\n", file);
    fclose(file);
  }
  std::string empty_file = clips.folder + "/empty.mp4";
  fclose(fopen(empty_file.c_str(), "w"));
  const struct {
    std::string arg;
    Shown shown;
    Platforms platforms;
  } cases[] = {
      {clips.folder + "/missing.mp4",
       {"The file \"" + clips.folder + "/missing.mp4\" cannot be found.\n", kFileNotFound}, kBoth},
      {clips.folder + "/no folder/missing.mp4",
       {"The folder of \"" + clips.folder + "/no folder/missing.mp4\" cannot be found.\n", kPathNotFound}, kBoth},
      {clips.folder, {"\"" + clips.folder + "\" is a folder, not a movie.\n"}, kLinux},
      {empty_file, {"\"" + empty_file + "\" holds no data.\n"}, kLinux},
      {text_file, {"The format of \"" + text_file + "\" is not one that can be played.\n", kUnsupportedStream}, kBoth},
      {"", {"The path is empty.\n"}, kLinux},
      {"--gst-version", {"The file \"--gst-version\" cannot be found.\n", kFileNotFound}, kBoth},
      {std::string(255, 'a'), {"The file cannot be found.\n", kFileNotFound}, kBoth},  // too long to name
  };
  for (const auto& c : cases) {
    if (!RunsOn(c.platforms)) continue;
    PlayerRun run = Player(GetParam(), {{c.arg}, {}, clips.folder});
    EXPECT_EQ(run.result.status, 0) << c.arg;
    EXPECT_EQ(run.result.err, Err(FileLine(c.arg)) + Dialog(c.shown)) << c.arg;
    EXPECT_LT(run.result.took, milliseconds(10000)) << c.arg;
    ExpectShown(run, c.shown);
  }
}

TEST_P(EndToEnd, PathThatCannotBeConvertedEndsTheRunWithMinusOne) {
  // On Windows the arguments come in the code page already, where every
  // character is one unit or none
  const struct {
    std::string arg;
    Shown shown;
    Platforms platforms;
  } cases[] = {
      {std::string(256, 'a'), {"The path is longer than 255 characters.\n", kInsufficientBuffer}, kBoth},
      {std::string(254, 'a') + "\xf0\x9f\x98\x80", {"The path is longer than 255 characters.\n"}, kLinux},
      {"bad \xff.ogg", {"The path holds bytes that are not valid in the locale's character set.\n"}, kLinux},
  };
  for (const auto& c : cases) {
    if (!RunsOn(c.platforms)) continue;
    PlayerRun run = Player(GetParam(), {{c.arg}});
    EXPECT_EQ(run.result.status, 255) << c.arg;
    EXPECT_EQ(run.result.err, Dialog(c.shown)) << c.arg;
    ExpectShown(run, c.shown);
  }
}

// Wine decodes with the host's GStreamer too, so the same plug-ins can be
// taken away from both.
TEST_P(EndToEnd, MissingDecodersAreNamedAndAPartlyPlayableFilePlays) {
  PlayerRun none = Player(GetParam(), {{clips.movie}, {{"GST_PLUGIN_FEATURE_RANK", "theoradec:NONE,vorbisdec:NONE"}}});
  EXPECT_EQ(none.result.status, 0);
  ExpectDialogs(none, 1);
  if (headless()) {
    EXPECT_NE(none.result.err.find("No decoder is installed"), std::string::npos) << none.result.err;
    EXPECT_NE(none.result.err.find("Theora"), std::string::npos) << none.result.err;
  }
  if (windows()) EXPECT_EQ(none.texts, std::vector<std::string>{WineText({"", kCannotRender})});
  PlayerRun part = Player(GetParam(), {{clips.movie}, {{"GST_PLUGIN_FEATURE_RANK", "vorbisdec:NONE"}}});
  EXPECT_EQ(part.result.status, 0);
  EXPECT_EQ(part.result.err, Err(FileLine(clips.movie)));
  EXPECT_GE(part.result.took, milliseconds(1800));
  ExpectDialogs(part, 0);
}

TEST_P(EndToEnd, WithoutAPlayerInstalledTheFailureIsShown) {
  if (windows()) GTEST_SKIP() << "the filter graph manager is part of Windows";
  fs::path empty = fs::path(clips.folder) / "no-plugins";
  fs::create_directories(empty);
  PlayerRun run = Player(GetParam(), {{clips.movie},
                                {{"GST_PLUGIN_SYSTEM_PATH_1_0", empty.string()},
                                 {"GST_PLUGIN_PATH_1_0", empty.string()},
                                 {"GST_REGISTRY_1_0", (empty / "registry.bin").string()}}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(clips.movie) + Dialog("The media framework or its player is not installed.\n"));
  ExpectDialogs(run, 1);
}

TEST_P(EndToEnd, ClosingTheVideoWindowEndsTheRun) {
  if (headless()) GTEST_SKIP() << "no window to close";
  if (windows() && !kWineEndsOnUserAbort) GTEST_SKIP() << "Wine plays on to the end";
  PlayerRun run = Player(GetParam(), {{clips.long_movie}, {}, {}, true});
  EXPECT_TRUE(run.video_window);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, Err(FileLine(clips.long_movie)));
  EXPECT_LT(run.result.took, milliseconds(10000)) << "the clip lasts 60 s";
}

// The native player where it has a display and where it has none, or the
// Windows one alone when the tests are given it.
std::vector<Screen> Screens() {
  if (!WindowsPlayer().empty()) return {Screen::kWine};
  return {Screen::kX, Screen::kNone};
}

INSTANTIATE_TEST_SUITE_P(Screens, EndToEnd, testing::ValuesIn(Screens()),
                         [](const testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::kX ? "X" : info.param == Screen::kNone ? "NoDisplay" : "Wine";
                         });

// A display that is named but cannot be opened is no display.
TEST(EndToEndDisplays, UnusableDisplaysAreNoDisplay) {
  if (!WindowsPlayer().empty()) GTEST_SKIP() << "the native player's";
  const std::map<std::string, std::string> envs[] = {
      {{"DISPLAY", ":97"}},
      {{"DISPLAY", "nonsense"}},
      {{"WAYLAND_DISPLAY", "wayland-97"}, {"XDG_RUNTIME_DIR", TestClips().folder}},
  };
  for (const auto& env : envs) {
    PlayerRun good = Player(Screen::kNone, {{TestClips().movie}, env});
    EXPECT_EQ(good.result.status, 0);
    EXPECT_EQ(good.result.err, FileLine(TestClips().movie));
    EXPECT_GE(good.result.took, milliseconds(1800));
    std::string missing = TestClips().folder + "/missing.ogg";
    PlayerRun bad = Player(Screen::kNone, {{missing}, env});
    EXPECT_EQ(bad.result.status, 0);
    EXPECT_EQ(bad.result.err, FileLine(missing) + "error message: The file \"" + missing + "\" cannot be found.\n");
  }
}

}  // namespace
