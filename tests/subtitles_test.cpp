// What the player draws over the picture, seen where a user sees it: the
// window's pixels on a private Xvfb (ximagesink) and on sway (waylandsink,
// read back with grim). Subtitles carried in the movie and in files beside
// it, the keys that choose and hide them and the sound track, and the short
// answers the player puts on the picture for each key; the sound tracks
// heard in a PulseAudio server's null sink. Every row is one run of the
// player, which must end with status 0, no dialog and nothing on stderr
// but the console texts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/compositors.h"
#include "tests/harness.h"
#include "tests/picture.h"
#include "tests/sound_server.h"
#include "tests/subtitle_clips.h"
#include "tests/x_look.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// How long the player may take to show what a key asked for, or the first
// subtitle once the window is there: it acts on its next look at the
// window, and a subtitle needs the next picture.
constexpr milliseconds kShowsWithin{5000};
// An answer stays about 1.5 s; by this long after it showed it is gone.
constexpr milliseconds kAnswerGoneWithin{3500};
// How long a part of the picture must stay clear to count as clear: longer
// than a few pictures at 10 a second, so that one picture drawn before the
// overlay does not count.
constexpr milliseconds kClearFor{700};
// How long the sound is recorded to tell its tone.
constexpr milliseconds kListen{500};
// How long a run may last after the last key: the clips are short, the
// one played from a FIFO is read at its own pace.
constexpr milliseconds kRunBound{60000};
// A run that plays to its end starts a little before the clock the test
// reads; it ends no sooner than this.
constexpr milliseconds kPlaysAtLeast = kMovieLength - milliseconds(500);
// Running as nobody, the player builds a registry of GStreamer's plugins
// of its own first.
constexpr milliseconds kFirstRunAsNobody{60000};
// The subtitles' width, as a share of the picture's: the wide line spans
// most of it, the narrow one a little.
constexpr double kWide = 0.4, kNarrow = 0.2;
// How far a recorded tone may be from the track's, in its share.
constexpr double kToneLeeway = 0.1;

enum class Output { kX, kSway };

// What the test waits to see, or hear, after a step's key.
enum class Watch {
  kNothing,
  kSubtitles,        // something drawn in the lower part
  kWideSubtitles,    // kWideLine there
  kNarrowSubtitles,  // kNarrowLine there
  kNoSubtitles,      // the lower part all the picture's colour
  kAnswer,           // the top left clear before the key, then marked, then clear again
  kFirstTone,
  kSecondTone,
};

struct Step {
  std::string key;  // an X key name, "" for none
  Watch watch = Watch::kNothing;
};

// A subtitle file put beside the movie.
enum class Spoil { kNone, kRandomBytes, kUnreadable };
struct Beside {
  std::string suffix;  // after the movie's name less its extension: ".srt", ".fr.srt"
  SideFile kind = SideFile::kSrt;
  Line line = Line::kWide;
  Spoil spoil = Spoil::kNone;
};

struct Row {
  const char* name;
  Output output = Output::kX;
  Made (*movie)() = PlainMovie;
  std::vector<Beside> beside = {};
  std::map<std::string, std::string> env = {};
  // Played through in order once the window shows; then q ends the run.
  // Without steps the movie plays to its end.
  std::vector<Step> steps = {};
  bool sound = false;      // into a PulseAudio server of the test's own
  bool window = true;      // whether a video window shows
  bool as_nobody = false;  // run as nobody, so that a file of mode 000 is unreadable to it
  bool through_fifo = false;
};

Made Srt() { return MovieWith(Embedded::kSubRip); }
Made Ass() { return MovieWith(Embedded::kAss); }
Made WebVtt() { return MovieWith(Embedded::kWebVtt); }
Made Dvd() { return MovieWith(Embedded::kDvd); }
Made MovText() { return MovieWith(Embedded::kMovText); }

// The language is LANGUAGE's, else LANG's; LC_ALL is the tests' C.UTF-8,
// which names none and is left out here.
const std::map<std::string, std::string> kFrench = {{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}};
const std::map<std::string, std::string> kEnglishFirst = {{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "en"}};
const std::vector<Beside> kEnglishAndFrench = {{".en.srt", SideFile::kSrt, Line::kNarrow},
                                               {".fr.srt", SideFile::kSrt, Line::kWide}};

const Row kRows[] = {
    // subtitles carried in the movie
    {.name = "X embedded SubRip", .movie = Srt, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X embedded ASS", .movie = Ass, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X embedded WebVTT", .movie = WebVtt, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X embedded DVD", .movie = Dvd, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X embedded mov_text", .movie = MovText, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway embedded SubRip", .output = Output::kSway, .movie = Srt, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway embedded ASS", .output = Output::kSway, .movie = Ass, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway embedded WebVTT", .output = Output::kSway, .movie = WebVtt, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway embedded DVD", .output = Output::kSway, .movie = Dvd, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway embedded mov_text",
     .output = Output::kSway,
     .movie = MovText,
     .steps = {{"", Watch::kWideSubtitles}}},

    // subtitle files beside the movie
    {.name = "X beside .srt", .beside = {{".srt"}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X beside .ass", .beside = {{".ass", SideFile::kAss}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X beside .ssa", .beside = {{".ssa", SideFile::kSsa}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X Right past the .ass line beside and Left back to it",
     .movie = LongMovie,
     .beside = {{".ass", SideFile::kAss}},
     .steps = {{"", Watch::kWideSubtitles},
               {"Right"},
               {"Right"},
               {"Right", Watch::kNoSubtitles},
               {"Left"},
               {"Left"},
               {"Left", Watch::kWideSubtitles}}},
    {.name = "X j turns a .ass beside off and on",
     .beside = {{".ass", SideFile::kAss}},
     .steps = {{"", Watch::kWideSubtitles},
               {"j", Watch::kNoSubtitles},
               {"j", Watch::kWideSubtitles},
               {"j", Watch::kNoSubtitles},
               {"j", Watch::kWideSubtitles}}},
    {.name = "X beside .vtt", .beside = {{".vtt", SideFile::kVtt}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X beside .sub", .beside = {{".sub", SideFile::kSub}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X beside .en.srt", .beside = {{".en.srt"}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway beside .srt", .output = Output::kSway, .beside = {{".srt"}}, .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X the user's language first, from LANG",
     .beside = kEnglishAndFrench,
     .env = kFrench,
     .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "X the user's language first, from LANGUAGE",
     .beside = kEnglishAndFrench,
     .env = kEnglishFirst,
     .steps = {{"", Watch::kNarrowSubtitles}}},
    {.name = "X the user's language before the file without one",
     .beside = {{".srt", SideFile::kSrt, Line::kNarrow}, {".fr.srt", SideFile::kSrt, Line::kWide}},
     .env = kFrench,
     .steps = {{"", Watch::kWideSubtitles}}},
    {.name = "sway the user's language first",
     .output = Output::kSway,
     .beside = kEnglishAndFrench,
     .env = kFrench,
     .steps = {{"", Watch::kWideSubtitles}}},

    // what a subtitle file cannot change
    {.name = "X sound alone with a .srt beside", .movie = SoundAlone, .beside = {{".srt"}}, .window = false},
    {.name = "sway sound alone with a .srt beside",
     .output = Output::kSway,
     .movie = SoundAlone,
     .beside = {{".srt"}},
     .window = false},
    {.name = "X a broken .srt beside", .beside = {{".srt", SideFile::kSrt, Line::kWide, Spoil::kRandomBytes}}},
    {.name = "X an unreadable .srt beside",
     .beside = {{".srt", SideFile::kSrt, Line::kWide, Spoil::kUnreadable}},
     .as_nobody = true},

    // the keys that choose and hide subtitles and the sound track
    {.name = "X j goes through the subtitle tracks, then off, then to the first",
     .movie = ThreeSubtitleTracks,
     .steps = {{"", Watch::kWideSubtitles},
               {"j", Watch::kNarrowSubtitles},
               {"j", Watch::kWideSubtitles},
               {"j", Watch::kNoSubtitles},
               {"j", Watch::kWideSubtitles}}},
    {.name = "sway j goes through the subtitle tracks, then off, then to the first",
     .output = Output::kSway,
     .movie = ThreeSubtitleTracks,
     .steps = {{"", Watch::kWideSubtitles},
               {"j", Watch::kNarrowSubtitles},
               {"j", Watch::kWideSubtitles},
               {"j", Watch::kNoSubtitles},
               {"j", Watch::kWideSubtitles}}},
    {.name = "X v hides and shows the subtitles",
     .movie = Srt,
     .steps = {{"", Watch::kWideSubtitles}, {"v", Watch::kNoSubtitles}, {"v", Watch::kWideSubtitles}}},
    {.name = "X v hides the subtitles of a file beside",
     .beside = {{".srt"}},
     .steps = {{"", Watch::kWideSubtitles}, {"v", Watch::kNoSubtitles}}},
    {.name = "sway v hides and shows the subtitles",
     .output = Output::kSway,
     .movie = Srt,
     .steps = {{"", Watch::kWideSubtitles}, {"v", Watch::kNoSubtitles}, {"v", Watch::kWideSubtitles}}},
    {.name = "X numbersign switches the sound track",
     .movie = TwoSoundTracks,
     .steps = {{"", Watch::kFirstTone}, {"numbersign", Watch::kSecondTone}},
     .sound = true},
    {.name = "sway numbersign switches the sound track",
     .output = Output::kSway,
     .movie = TwoSoundTracks,
     .steps = {{"", Watch::kFirstTone}, {"numbersign", Watch::kSecondTone}},
     .sound = true},

    // the answers on the picture
    {.name = "X space answers Paused and Playing",
     .movie = LongMovie,
     .steps = {{"space", Watch::kAnswer}, {"space", Watch::kAnswer}},
     .sound = true},
    {.name = "X o answers the position", .movie = LongMovie, .steps = {{"o", Watch::kAnswer}}, .sound = true},
    {.name = "X Right answers the position", .movie = LongMovie, .steps = {{"Right", Watch::kAnswer}}, .sound = true},
    {.name = "X m answers Muted and Unmuted",
     .movie = LongMovie,
     .steps = {{"m", Watch::kAnswer}, {"m", Watch::kAnswer}},
     .sound = true},
    {.name = "X Down answers the volume", .movie = LongMovie, .steps = {{"Down", Watch::kAnswer}}, .sound = true},
    {.name = "X numbersign answers the sound track",
     .movie = TwoSoundTracks,
     .steps = {{"numbersign", Watch::kAnswer}},
     .sound = true},
    {.name = "X j answers the subtitle track",
     .movie = ThreeSubtitleTracks,
     .steps = {{"j", Watch::kAnswer}, {"j", Watch::kAnswer}, {"j", Watch::kAnswer}}},
    {.name = "X Right answers that a FIFO cannot seek",
     .movie = LongMovie,
     .steps = {{"Right", Watch::kAnswer}},
     .through_fifo = true},
    {.name = "sway space answers Paused and Playing",
     .output = Output::kSway,
     .movie = LongMovie,
     .steps = {{"space", Watch::kAnswer}, {"space", Watch::kAnswer}},
     .sound = true},
    {.name = "sway o answers the position",
     .output = Output::kSway,
     .movie = LongMovie,
     .steps = {{"o", Watch::kAnswer}},
     .sound = true},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Random bytes, the same in every run, that no subtitle parser takes.
std::string Garbage() {
  std::mt19937 random(20240);
  std::string bytes(4096, '\0');
  for (char& byte : bytes) byte = char(random() & 0xff);
  return bytes;
}

// Where the player draws: the window on X or on sway, looked at.
class Screen {
 public:
  Screen(Output output, const std::string& display, const Sway* sway)
      : output_(output), look_(output == Output::kX ? std::make_unique<Look>(display) : nullptr), sway_(sway) {}

  // Finds the player's window; false while it has none.
  bool Find(const Running& now) {
    pid_ = now.pid;
    display_ = now.display;
    if (output_ == Output::kX) {
      if (now.video_windows.empty()) return false;
      window_ = now.video_windows.front();
      return true;
    }
    return sway_->WindowOf(now.pid).has_value();
  }

  Picture Shot() const {
    Picture picture;
    if (output_ == Output::kX) {
      PixelSize size;
      picture.pixels = look_->Pixels(WindowId(window_), size);
      picture.width = size.width;
      picture.height = size.height;
      return picture;
    }
    std::optional<SwayWindow> window = sway_->WindowOf(pid_);
    if (window) picture.pixels = sway_->Pixels(*window, picture.width, picture.height);
    return picture;
  }

  void Press(const std::string& key) const {
    if (output_ == Output::kX)
      PressKey(display_, window_, key);
    else
      sway_->Type({"-k", key});
  }

 private:
  Output output_;
  std::unique_ptr<Look> look_;
  const Sway* sway_;
  int pid_ = 0;
  std::string display_, window_;
};

using Seen = std::function<bool(const Picture&)>;

// Looks at the picture until `seen` holds of it for `hold` on end (0: once),
// or `within` passes; only the movie's own picture counts, not a window
// still black.
bool Sees(const Screen& screen, const Seen& seen, milliseconds within, milliseconds hold = milliseconds(0)) {
  const auto end = std::chrono::steady_clock::now() + Bound(within);
  bool holding = false;
  auto since = end;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    Picture picture = screen.Shot();
    if (ShowsBlue(picture)) {
      if (!seen(picture)) {
        holding = false;
      } else {
        if (!holding) since = now;
        holding = true;
        if (now - since >= hold) return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// The widths of subtitles seen in the lower part, for a failure to show.
std::string LowerWidth(const Screen& screen) {
  Picture picture = screen.Shot();
  if (!ShowsBlue(picture)) return "no picture of the movie";
  return "the lower part marked across " + std::to_string(int(MarkedWidth(picture, kLowerPart) * 100)) +
         " % of the width";
}

// Records the sound until its tone is `tone`, or `within` passes; the
// tone heard last goes into `heard`.
bool Hears(const SoundServer& server, double tone, milliseconds within, double& heard) {
  auto end = std::chrono::steady_clock::now() + Bound(within);
  do {
    heard = ToneFrequency(server.Record(kListen), SoundServer::kRecordRate);
    if (std::abs(heard - tone) < tone * kToneLeeway) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void Do(const Step& step, const Screen& screen, const SoundServer* server) {
  SCOPED_TRACE("the key \"" + step.key + "\"");
  const Seen clear_top_left = [](const Picture& p) { return MarkedWidth(p, kTopLeft) == 0; };
  if (step.watch == Watch::kAnswer) {
    EXPECT_TRUE(Sees(screen, clear_top_left, kShowsWithin + kAnswerGoneWithin, kClearFor))
        << "the top left of the picture is not clear before the key";
  }
  if (step.watch == Watch::kFirstTone || step.watch == Watch::kSecondTone) {
    ASSERT_TRUE(server);
  }
  if (!step.key.empty()) screen.Press(step.key);
  double heard = 0;
  switch (step.watch) {
    case Watch::kNothing:
      break;
    case Watch::kSubtitles:
      EXPECT_TRUE(Sees(
          screen, [](const Picture& p) { return MarkedWidth(p, kLowerPart) > 0; }, kShowsWithin))
          << "no subtitles: " << LowerWidth(screen);
      break;
    case Watch::kWideSubtitles:
      EXPECT_TRUE(Sees(
          screen, [](const Picture& p) { return MarkedWidth(p, kLowerPart) > kWide; }, kShowsWithin))
          << "no wide subtitles (\"" << kWideLine << "\"): " << LowerWidth(screen);
      break;
    case Watch::kNarrowSubtitles:
      EXPECT_TRUE(Sees(
          screen,
          [](const Picture& p) {
            double width = MarkedWidth(p, kLowerPart);
            return width > 0 && width < kNarrow;
          },
          kShowsWithin))
          << "no narrow subtitles (\"" << kNarrowLine << "\"): " << LowerWidth(screen);
      break;
    case Watch::kNoSubtitles:
      EXPECT_TRUE(Sees(
          screen, [](const Picture& p) { return MarkedWidth(p, kLowerPart) == 0; }, kShowsWithin, kClearFor))
          << "subtitles still shown: " << LowerWidth(screen);
      break;
    case Watch::kAnswer:
      if (!Sees(
              screen, [](const Picture& p) { return MarkedWidth(p, kTopLeft) > 0; }, kShowsWithin)) {
        ADD_FAILURE() << "no answer on the top left of the picture";
        break;
      }
      EXPECT_TRUE(Sees(screen, clear_top_left, kAnswerGoneWithin, kClearFor)) << "the answer stays on the picture";
      break;
    case Watch::kFirstTone:
      EXPECT_TRUE(Hears(*server, kFirstTone, kShowsWithin, heard)) << "heard " << heard << " Hz";
      break;
    case Watch::kSecondTone:
      EXPECT_TRUE(Hears(*server, kSecondTone, kShowsWithin, heard)) << "heard " << heard << " Hz";
      break;
  }
}

class Subtitles : public testing::TestWithParam<Row> {};

TEST_P(Subtitles, AreDrawnAndAnswered) {
  const Row& row = GetParam();
  Made movie = row.movie();
  if (!movie.why_not.empty()) GTEST_SKIP() << movie.why_not;

  // the movie in a folder of the row's own, with its subtitle files
  const std::string folder = TestFolder() + "/" + RowName({row, 0});
  fs::create_directories(folder);
  const std::string path = folder + "/movie" + fs::path(movie.path).extension().string();
  fs::copy_file(movie.path, path, fs::copy_options::overwrite_existing);
  for (const Beside& beside : row.beside) {
    const std::string file = folder + "/movie" + beside.suffix;
    Write(file, beside.spoil == Spoil::kRandomBytes ? Garbage() : SubtitleFileText(beside.kind, beside.line));
    if (beside.spoil == Spoil::kUnreadable) chmod(file.c_str(), 0);
  }

  std::optional<Sway> sway;
  if (row.output == Output::kSway) {
    // floating, the window is the picture's size, with nothing around it
    sway.emplace("for_window [app_id=\"org.tolvenik.tolvenik\"] floating enable");
    if (sway->display().empty()) GTEST_SKIP() << "sway cannot start";
  } else if (TestDisplay().empty()) {
    GTEST_SKIP() << "Xvfb cannot start";
  }
  std::unique_ptr<SoundServer> server;
  if (row.sound) {
    server = std::make_unique<SoundServer>();
    if (server->socket().empty()) GTEST_SKIP() << "pulseaudio cannot start";
  }

  Case c = {{path}, 0, {}, {}, kLinux, row.env};
  if (sway) {
    c.env["WAYLAND_DISPLAY"] = sway->display();
  }
  if (server) {
    c.env["PULSE_SERVER"] = server->address();
    c.env["HOME"] = PrivateFolder("home");
  }
  if (row.window) c.video = true;
  if (row.steps.empty()) {
    c.plays = kPlaysAtLeast;
  } else {
    c.within = kRunBound;
  }

  pid_t writer = -1;
  if (row.through_fifo) {
    const std::string fifo = folder + "/movie fifo.mkv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writer = StartServer({"sh", "-c", "exec cat \"$0\" >\"$1\"", path, fifo}, {});
    ASSERT_GT(writer, 0);
    c.args = {fifo};
  }

  if (row.as_nobody) {
    std::string why;
    c.wrapper = AsNobody(why);
    if (c.wrapper.empty()) GTEST_SKIP() << why;
    // nobody reaches the movie and its folder, and has folders of its own
    chmod(TestFolder().c_str(), 0711);
    chmod(folder.c_str(), 0777);
    chmod(path.c_str(), 0644);
    for (const auto& [name, value] : NobodysFolders(folder)) c.env[name] = value;
    c.within = kFirstRunAsNobody;
  }

  Screen screen(row.output, sway ? "" : TestDisplay(), sway ? &*sway : nullptr);
  bool window_seen = false;
  // without steps the run goes on to its end: the act only looks
  Act act = [&](const Running& now) {
    if (row.steps.empty() && window_seen) return false;
    if (!screen.Find(now)) return false;
    window_seen = true;
    if (row.steps.empty()) return false;
    for (const Step& step : row.steps) Do(step, screen, server.get());
    screen.Press("q");
    return true;
  };
  PlayerRun run = Check(row.output == Output::kX ? Target::kX : Target::kNone, c, act);
  if (writer > 0) EndServer(writer, SIGTERM);
  EXPECT_EQ(window_seen, row.window) << (row.window ? "no video window" : "a video window for sound alone");
  if (!row.steps.empty()) {
    EXPECT_TRUE(run.acted) << "the keys were never pressed";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Subtitles, testing::ValuesIn(kRows), RowName);

}  // namespace
