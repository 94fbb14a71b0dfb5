// The built player as a user runs it, on every target (tests/harness.h):
// what it plays, what it shows, and how it ends. Where the outcome is the
// platform's rather than the program's, a row says what each platform
// answers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/wine.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const milliseconds kTwoSeconds(1800);  // the clips last 2 s
// The short clip lasts 0.4 s: what a name test checks is that the file
// was opened and played, not the playing.
const milliseconds kShortPlays(300);
std::string NotFound(const std::string& path) {
  return NamedIfItFits("The file \"" + path + "\" cannot be found.", "The file cannot be found.");
}
const std::string kTooLong = "The path is longer than 255 characters.\n";
const std::string kInvalid = "The path holds bytes that are not valid in the locale's character set.\n";

class EndToEnd : public TargetTest {
 protected:
  void CheckAll(const std::vector<Case>& cases) { CheckTable(target(), cases); }
  const Clips& clips = TestClips();
  const std::string folder = TestFolder();
};

TEST_P(EndToEnd, WithoutArgumentPrintsUsageAndStartsNothing) {
  std::string registry = folder + "/usage-registry.bin";
  Check(target(), {.args = {}, .on = kBoth, .env = {{"GST_REGISTRY_1_0", registry}}});
  EXPECT_FALSE(fs::exists(registry)) << "GStreamer was started";
}

TEST_P(EndToEnd, PlaysAMovieToItsEnd) {
  const struct {
    std::string clip;
    bool video;
  } clips_played[] = {{clips.movie, true}, {clips.video_only, true}, {clips.sound_only, false}};
  std::vector<Case> cases;
  for (const auto& played : clips_played) {
    cases.push_back({.args = {played.clip, "ignored"}, .plays = kTwoSeconds, .on = kBoth, .video = played.video});
  }
  CheckAll(cases);
}

// Windows takes the arguments in its code page, and has no ':' in names
// and no URLs for files.
TEST_P(EndToEnd, TakesNamesAsTheUserTypedThem) {
  fs::path odd = fs::path(folder) / "odd names";
  fs::create_directories(odd);
  const struct {
    std::string name;
    Platforms on;
  } names[] = {{"with space %s%n%x.ogg", kBoth}, {"a:b.ogg", kLinux}, {"\xe5\x8b\x95\xe7\x94\xbb.ogg", kLinux}};
  std::vector<Case> cases;
  for (const auto& name : names) {
    fs::copy_file(clips.short_ogg, odd / name.name, fs::copy_options::skip_existing);
    cases.push_back({.args = {name.name}, .plays = kShortPlays, .on = name.on, .cwd = odd.string()});
  }
  CheckAll(cases);
}

// The first argument is always a path, never an option, ours or
// GStreamer's.
TEST_P(EndToEnd, TakesNamesThatLookLikeOptionsAsPaths) {
  fs::path options = fs::path(folder) / "options";
  fs::create_directories(options);
  std::vector<Case> cases;
  for (const char* name : {"-x.ogg", "--help", "--gst-version"}) {
    fs::copy_file(clips.short_ogg, options / name, fs::copy_options::skip_existing);
    cases.push_back({.args = {name}, .plays = kShortPlays, .on = kBoth, .cwd = options.string()});
  }
  CheckAll(cases);
}

TEST_P(EndToEnd, TakesRelativePathsAndUrls) {
  fs::path below = fs::path(folder) / "below";
  fs::create_directories(below);
  fs::copy_file(clips.short_ogg, fs::path(folder) / "short.ogg", fs::copy_options::skip_existing);
  CheckAll({
      {.args = {"../short.ogg"}, .plays = kShortPlays, .on = kBoth, .cwd = below.string()},
      {.args = {"file://" + clips.short_ogg}, .plays = kShortPlays},
  });
}

TEST_P(EndToEnd, FileThatCannotBeFoundIsShownAndTheRunEnds) {
  std::vector<Case> cases = {
      {.args = {folder + "/missing.mp4"},
       .shown = Shown{NotFound(folder + "/missing.mp4"), kFileNotFound},
       .on = kBoth},
      {.args = {folder + "/no folder/missing.mp4"},
       .shown = Shown{NamedIfItFits("The folder of \"" + folder + "/no folder/missing.mp4\" cannot be found.",
                                    "The folder of the file cannot be found."),
                      kPathNotFound},
       .on = kBoth},
      {.args = {""}, .shown = Shown{"The path is empty.\n"}},
      {.args = {"--gst-version"}, .shown = Shown{NotFound("--gst-version"), kFileNotFound}, .on = kBoth},
  };
  for (Case& c : cases) c.cwd = folder;
  if (target() == Target::kWine) return CheckAll(cases);
  // each told before GStreamer has started, which would write its registry
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string registry = folder + "/missing-registry-" + std::to_string(i) + ".bin";
    cases[i].env["GST_REGISTRY_1_0"] = registry;
    Check(target(), cases[i]);
    EXPECT_FALSE(fs::exists(registry)) << "GStreamer was started for \"" << cases[i].args[0] << "\"";
  }
}

TEST_P(EndToEnd, FileThatCannotBeRenderedIsShownAndTheRunEnds) {
  std::string text_file = folder + "/text.mp4";
  if (FILE* file = fopen(text_file.c_str(), "w")) {
    fputs("not a movie\n", file);
    fclose(file);
  }
  std::string empty_file = folder + "/empty.mp4";
  fclose(fopen(empty_file.c_str(), "w"));
  CheckAll({
      {{folder},
       0,
       Shown{NamedIfItFits("\"" + folder + "\" is a folder, not a movie.", "The path names a folder, not a movie.")}},
      {{empty_file}, 0, Shown{NamedIfItFits("\"" + empty_file + "\" holds no data.", "The file holds no data.")}},
      {{text_file},
       0,
       Shown{NamedIfItFits("The format of \"" + text_file + "\" is not one that can be played.",
                           "The file's format is not one that can be played."),
             kUnsupportedStream},
       {},
       kBoth},
  });
}

// A path is converted to at most 255 UTF-16 units. On Windows the
// arguments come in the code page already, where every character is one
// unit or none.
TEST_P(EndToEnd, PathsAtTheLengthLimit) {
  // 255 units with a surrogate pair last, relative to the folder
  std::string first(100, 'd'), second(100, 'e');
  fs::create_directories(fs::path(folder) / first / second);
  const std::string pair = "\xf0\x9f\x98\x80";
  const std::string longest = first + "/" + second + "/" + std::string(51, 'f') + pair;
  fs::copy_file(clips.short_ogg, fs::path(folder) / longest, fs::copy_options::skip_existing);
  std::vector<Case> cases = {
      {{std::string(255, 'a')}, 0, Shown{"The file cannot be found.\n", kFileNotFound}, {}, kBoth},  // too long to name
      {.args = {longest}, .plays = kShortPlays},
      {{std::string(256, 'a')}, 255, Shown{kTooLong, kInsufficientBuffer}, {}, kBoth},
      {{longest + "x"}, 255, Shown{kTooLong}},
      // the pair would need units 255 and 256
      {{std::string(254, 'a') + pair}, 255, Shown{kTooLong}},
      {{pair + std::string(254, 'a')}, 255, Shown{kTooLong}},
  };
  for (Case& c : cases) c.cwd = folder;
  CheckAll(cases);
}

TEST_P(EndToEnd, PathsNotValidInUtf8) {
  std::vector<Case> cases = {
      {{"bad \xff.ogg"}, 255, Shown{kInvalid}},
      {{"\xed\xa0\x80.ogg"}, 255, Shown{kInvalid}},  // a surrogate written as UTF-8
      {{"\xc0\xaf.ogg"}, 255, Shown{kInvalid}},      // overlong
      {{"cut \xe3\x81"}, 255, Shown{kInvalid}},
  };
  for (Case& c : cases) c.cwd = folder;
  CheckAll(cases);
}

TEST_P(EndToEnd, PathsInShiftJis) {
  const std::map<std::string, std::string> sjis = {{"LC_ALL", "ja_JP.SJIS"}};
  // "動画.ogg" in Shift_JIS
  fs::copy_file(clips.short_ogg, fs::path(folder) / "\x93\xae\x89\xe6.ogg", fs::copy_options::skip_existing);
  std::vector<Case> cases = {
      {.args = {"\x93\xae\x89\xe6.ogg"}, .plays = kShortPlays, .env = sjis},
      {{"lead byte \x82"}, 255, Shown{kInvalid}, {}, kLinux, sjis},
      {{"\x93\xae\x89\xe6 missing.ogg"}, 0, Shown{NotFound("\x93\xae\x89\xe6 missing.ogg")}, {}, kLinux, sjis},
  };
  // CP932 has two forms of some characters: the one typed names the file
  const std::map<std::string, std::string> cp932 = {{"LC_ALL", "ja_JP.CP932"}};
  for (const char* name : {"\xed\x40.ogg", "\x87\x90.ogg"}) {
    fs::copy_file(clips.short_ogg, fs::path(folder) / name, fs::copy_options::skip_existing);
    cases.push_back({.args = {name}, .plays = kShortPlays, .env = cp932});
  }
  for (Case& c : cases) c.cwd = folder;
  CheckAll(cases);
}

// Wine decodes with the host's GStreamer too, so the same plug-ins can be
// taken away from both.
TEST_P(EndToEnd, MissingDecodersAreNamedAndAPartlyPlayableFilePlays) {
  CheckAll({
      {{clips.movie},
       0,
       Shown{
           NamedIfItFits("No decoder is installed for \"" + clips.movie + "\". Needed: Theora decoder, Vorbis decoder.",
                         "No decoder is installed for this movie. Needed: Theora decoder, Vorbis decoder."),
           kCannotRender},
       {},
       kBoth,
       {{"GST_PLUGIN_FEATURE_RANK", "theoradec:NONE,vorbisdec:NONE"}}},
      {{clips.movie}, 0, {}, kTwoSeconds, kBoth, {{"GST_PLUGIN_FEATURE_RANK", "vorbisdec:NONE"}}},
  });
}

TEST_P(EndToEnd, WithoutAPlayerInstalledTheFailureIsShown) {
  if (target() == Target::kWine) GTEST_SKIP() << "the filter graph manager is part of Windows";
  fs::path empty = fs::path(folder) / "no-plugins";
  fs::create_directories(empty);
  Check(target(), {{clips.movie},
                   0,
                   Shown{"The media framework or its player is not installed.\n"},
                   {},
                   kLinux,
                   {{"GST_PLUGIN_SYSTEM_PATH_1_0", empty.string()},
                    {"GST_PLUGIN_PATH_1_0", empty.string()},
                    {"GST_REGISTRY_1_0", (empty / "registry.bin").string()}}});
}

// The window is named only once the file has been opened, so it can be
// closed at first sight as well as after it has played a while.
TEST_P(EndToEnd, ClosingTheVideoWindowEndsTheRun) {
  if (target() == Target::kNone) GTEST_SKIP() << "no window to close";
  if (target() == Target::kWine && !kWineEndsOnUserAbort) GTEST_SKIP() << "Wine plays on to the end";
  Case c = {{clips.long_movie}, 0, {}, {}, kBoth};  // the clip lasts 60 s
  c.video = true;
  for (milliseconds after : {milliseconds(0), Bound(milliseconds(1500))}) {
    SCOPED_TRACE("closed after " + std::to_string(after.count()) + " ms");
    PlayerRun run = Check(target(), c, CloseVideoWindow(after));
    EXPECT_TRUE(run.acted) << "the window was not closed";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, EndToEnd, testing::ValuesIn(Targets()), TargetParamName);

// A display that is named but cannot be opened is no display.
TEST(EndToEndDisplays, UnusableDisplaysAreNoDisplay) {
  const std::string missing = TestFolder() + "/missing.ogg";
  const std::map<std::string, std::string> envs[] = {
      {{"DISPLAY", ":97"}},
      {{"DISPLAY", "nonsense"}},
      {{"WAYLAND_DISPLAY", "wayland-97"}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.begin()->second);
    Check(Target::kNone, {{TestClips().movie}, 0, {}, kTwoSeconds, kLinux, env});
    Check(Target::kNone, {{missing}, 0, Shown{NotFound(missing)}, {}, kLinux, env});
  }
}

}  // namespace
