// The built player as a user runs it: on a private X server, where dialogs
// are found by their title and closed with Return, and with no display.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/clips.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kBanner =
    "DirectShow \x82\xc5 \x93\xae\x89\xe6\x8d\xc4\x90\xb6\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80"
    "\x82\xcc\x8e\xc0\x8c\xb1 Ver.1.00 by Vomu.\n";
const std::string kUsage = kBanner + "Usage: Tolvenik [Movie file]\n";
const std::string kVideoWindow = "ActiveMovie Window";

enum class Screen { kX, kNone };

struct PlayerRun {
  ChildResult result;
  int dialogs = 0;       // dialogs seen and closed with Return
  bool video_window = false;
};

// The environment every run starts from: no sound device, a UTF-8 locale,
// and the display asked for.
std::map<std::string, std::string> BaseEnv(Screen screen) {
  return {{"DISPLAY", screen == Screen::kX ? TestDisplay() : ""},
          {"WAYLAND_DISPLAY", ""},
          {"PULSE_SERVER", ""},
          {"XDG_RUNTIME_DIR", ""},
          {"LC_ALL", "C.UTF-8"},
          {"ALSA_CONFIG_PATH", NoSoundConfig()}};
}

struct Play {
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};
  std::string cwd = {};
  bool close_video = false;  // close the video window once it shows
  milliseconds limit{30000};
};

PlayerRun Player(Screen screen, const Play& play) {
  ChildOptions options;
  options.argv = {TOLVENIK_PLAYER};
  options.argv.insert(options.argv.end(), play.args.begin(), play.args.end());
  options.env = BaseEnv(screen);
  for (const auto& [name, value] : play.env) options.env[name] = value;
  options.cwd = play.cwd;
  options.limit = play.limit;
  PlayerRun run;
  std::string display = options.env["DISPLAY"];
  if (!display.empty()) {
    options.tick = [&](int) {
      for (const std::string& dialog : FindWindows(display, "error message")) {
        ++run.dialogs;
        PressReturn(display, dialog);
      }
      std::vector<std::string> videos = FindWindows(display, kVideoWindow);
      if (videos.empty()) return;
      run.video_window = true;
      if (play.close_video) RequestClose(display, videos.front());
    };
  }
  run.result = RunChild(options);
  return run;
}

std::string FileLine(const std::string& arg) { return kBanner + "file:" + arg + ".\n"; }

class EndToEnd : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    if (GetParam() == Screen::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  }
  bool headless() const { return GetParam() == Screen::kNone; }
  // What stderr holds after a dialog: nothing more on X, its text without.
  std::string Dialog(const std::string& text) const { return headless() ? "error message: " + text : ""; }
  void ExpectDialogs(const PlayerRun& run, int count) const {
    if (!headless()) EXPECT_EQ(run.dialogs, count);
  }
  const Clips& clips = TestClips();
};

TEST_P(EndToEnd, WithoutArgumentPrintsUsageAndStartsNothing) {
  std::string registry = clips.folder + "/usage-registry.bin";
  PlayerRun run = Player(GetParam(), {{}, {{"GST_REGISTRY_1_0", registry}}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, kUsage);
  EXPECT_EQ(run.result.out, "");
  ExpectDialogs(run, 0);
  EXPECT_FALSE(fs::exists(registry)) << "GStreamer was started";
}

TEST_P(EndToEnd, PlaysAMovieToItsEnd) {
  for (const std::string& movie : {clips.movie, clips.video_only, clips.sound_only}) {
    PlayerRun run = Player(GetParam(), {{movie, "ignored"}});
    EXPECT_EQ(run.result.status, 0) << movie;
    EXPECT_EQ(run.result.err, FileLine(movie)) << movie;
    EXPECT_GE(run.result.took, milliseconds(1800)) << movie << " lasts 2 s";
    EXPECT_LT(run.result.took, milliseconds(10000)) << movie;
    ExpectDialogs(run, 0);
    EXPECT_EQ(run.video_window, !headless() && movie != clips.sound_only) << movie;
  }
}

TEST_P(EndToEnd, TakesPathsAsTheUserTypedThem) {
  fs::path odd = fs::path(clips.folder) / "odd names";
  fs::create_directories(odd);
  const std::vector<std::string> names = {"with space %s%n%x.ogg", "a:b.ogg", "-x.ogg", "--help",
                                          "--gst-version", "\xe5\x8b\x95\xe7\x94\xbb.ogg"};
  for (const std::string& name : names) fs::copy_file(clips.sound_only, odd / name, fs::copy_options::skip_existing);
  std::vector<Play> plays;
  for (const std::string& name : names) plays.push_back({{name}, {}, odd.string()});
  plays.push_back({{"../sound.ogg"}, {}, odd.string()});
  plays.push_back({{"file://" + clips.sound_only}});
  // the same name in Shift_JIS, in a Shift_JIS locale
  fs::copy_file(clips.sound_only, odd / "\x93\xae\x89\xe6.ogg", fs::copy_options::skip_existing);
  plays.push_back({{"\x93\xae\x89\xe6.ogg"}, {{"LC_ALL", "ja_JP.SJIS"}}, odd.string()});
  for (const Play& play : plays) {
    PlayerRun run = Player(GetParam(), play);
    EXPECT_EQ(run.result.status, 0) << play.args[0];
    EXPECT_EQ(run.result.err, FileLine(play.args[0])) << play.args[0];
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
    std::string text;
  } cases[] = {
      {clips.folder + "/missing.mp4", "Resource not found.\n"},
      {clips.folder + "/no folder/missing.mp4", "Resource not found.\n"},
      {clips.folder, "\"" + clips.folder + "\" is a directory.\n"},
      {empty_file, "Stream contains no data.\n"},
      {text_file, "Could not determine type of stream.\n"},
      {"", "The path cannot be found.\n"},
      {"--gst-version", "Resource not found.\n"},
      {std::string(255, 'a'), "Resource not found.\n"},
  };
  for (const auto& c : cases) {
    PlayerRun run = Player(GetParam(), {{c.arg}, {}, clips.folder});
    EXPECT_EQ(run.result.status, 0) << c.arg;
    EXPECT_EQ(run.result.err, FileLine(c.arg) + Dialog(c.text)) << c.arg;
    EXPECT_LT(run.result.took, milliseconds(10000)) << c.arg;
    ExpectDialogs(run, 1);
  }
}

TEST_P(EndToEnd, PathThatCannotBeConvertedEndsTheRunWithMinusOne) {
  const struct {
    std::string arg;
    std::string text;
  } cases[] = {
      {std::string(256, 'a'), "The text is too long for the buffer that should hold it.\n"},
      {std::string(254, 'a') + "\xf0\x9f\x98\x80", "The text is too long for the buffer that should hold it.\n"},
      {"bad \xff.ogg", "The text holds bytes that are not valid in the current character set.\n"},
  };
  for (const auto& c : cases) {
    PlayerRun run = Player(GetParam(), {{c.arg}});
    EXPECT_EQ(run.result.status, 255) << c.arg;
    EXPECT_EQ(run.result.err, Dialog(c.text)) << c.arg;
    ExpectDialogs(run, 1);
  }
}

TEST_P(EndToEnd, MissingDecodersAreNamedAndAPartlyPlayableFilePlays) {
  PlayerRun none = Player(GetParam(), {{clips.movie}, {{"GST_PLUGIN_FEATURE_RANK", "theoradec:NONE,vorbisdec:NONE"}}});
  EXPECT_EQ(none.result.status, 0);
  ExpectDialogs(none, 1);
  if (headless()) {
    EXPECT_NE(none.result.err.find("missing a plug-in"), std::string::npos) << none.result.err;
    EXPECT_NE(none.result.err.find("Theora"), std::string::npos) << none.result.err;
  }
  PlayerRun part = Player(GetParam(), {{clips.movie}, {{"GST_PLUGIN_FEATURE_RANK", "vorbisdec:NONE"}}});
  EXPECT_EQ(part.result.status, 0);
  EXPECT_EQ(part.result.err, FileLine(clips.movie));
  EXPECT_GE(part.result.took, milliseconds(1800));
  ExpectDialogs(part, 0);
}

TEST_P(EndToEnd, WithoutAPlayerInstalledTheFailureIsShown) {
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

INSTANTIATE_TEST_SUITE_P(Screens, EndToEnd, testing::Values(Screen::kX, Screen::kNone),
                         [](const testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::kX ? "X" : "NoDisplay";
                         });

TEST(EndToEndWindow, ClosingTheVideoWindowEndsTheRun) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  const Clips& clips = TestClips();
  PlayerRun run = Player(Screen::kX, {{clips.long_movie}, {}, {}, true});
  EXPECT_TRUE(run.video_window);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(clips.long_movie));
  EXPECT_LT(run.result.took, milliseconds(10000)) << "the clip lasts 60 s";
}

// A display that is named but cannot be opened is no display.
TEST(EndToEndDisplays, UnusableDisplaysAreNoDisplay) {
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
    EXPECT_EQ(bad.result.err, FileLine(missing) + "error message: Resource not found.\n");
  }
}

}  // namespace
