// Whatever a user names on the command line, the built player ends as it
// should: at most the one dialog expected, the expected status, in bounded
// time. Complements the cases in e2e_test.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/player_run.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string NotFound(const std::string& path) { return "The file \"" + path + "\" cannot be found.\n"; }
std::string NoType(const std::string& path) {
  return "The format of \"" + path + "\" is not one that can be played.\n";
}
const std::string kTooLong = "The path is longer than 255 characters.\n";
const std::string kInvalid = "The path holds bytes that are not valid in the locale's character set.\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The files the cases name, made once in a folder of their own.
struct BadFiles {
  std::string folder;
  std::string unknown_codecs, header_only, half, all_but_last, zeros, random, loop, odd_folder, fifo;
  std::string tracks_cut;  // Matroska cut inside its track headers
  std::string long_path;  // 255 units, a surrogate pair last, relative to `folder`
};

const BadFiles& Files() {
  static const BadFiles files = [] {
    const Clips& clips = TestClips();
    BadFiles f;
    f.folder = clips.folder + "/bad";
    fs::create_directories(f.folder);
    auto in = [&](const std::string& name) { return f.folder + "/" + name; };
    // the codec IDs are strings of the same length as the ones replaced
    std::string mkv = ReadAll(clips.short_mkv);
    for (const std::string& id : {std::string("V_THEORA"), std::string("A_VORBIS")}) {
      size_t at = mkv.find(id);
      EXPECT_NE(at, std::string::npos) << id;
      if (at != std::string::npos) mkv.replace(at + 2, 6, "QWERTY");
    }
    WriteAll(f.unknown_codecs = in("unknown codecs.mkv"), mkv);
    std::string movie = ReadAll(clips.movie);
    WriteAll(f.header_only = in("header only.ogg"), movie.substr(0, 4096));
    WriteAll(f.half = in("half.ogg"), movie.substr(0, movie.size() / 2));
    WriteAll(f.all_but_last = in("all but last.ogg"), movie.substr(0, movie.size() - 7));
    WriteAll(f.tracks_cut = in("tracks cut.mkv"), ReadAll(clips.short_mkv).substr(0, 1272));
    WriteAll(f.zeros = in("zeros.mp4"), std::string(100000, '\0'));
    std::mt19937 random(20261220);
    std::string noise(100000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteAll(f.random = in("random.avi"), noise);
    f.loop = in("loop");
    symlink("loop2", f.loop.c_str());
    symlink("loop", in("loop2").c_str());
    fs::create_directories(f.odd_folder = in("%n%s%x"));
    mkfifo((f.fifo = in("fifo")).c_str(), 0600);
    std::string first(100, 'd'), second(100, 'e');
    fs::create_directories(fs::path(f.folder) / first / second);
    f.long_path = first + "/" + second + "/" + std::string(51, 'f') + "\xf0\x9f\x98\x80";
    fs::copy_file(clips.sound_only, in(f.long_path), fs::copy_options::skip_existing);
    return f;
  }();
  return files;
}

// Writes the clip into the FIFO once the player opens it, for up to 10 s.
std::thread FeedFifo(const std::string& fifo, const std::string& clip) {
  return std::thread([fifo, clip] {
    for (int tries = 0; tries < 200; ++tries) {
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      fcntl(fd, F_SETFL, 0);
      std::string bytes = ReadAll(clip);
      for (size_t done = 0; done < bytes.size();) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += wrote;
      }
      close(fd);
      return;
    }
  });
}

struct Case {
  std::string arg;
  int status = 0;
  // The one dialog's text: kAny for one whose words come from a decoder,
  // nullopt for no dialog.
  std::optional<std::string> dialog;
  milliseconds at_least{0};  // how long it plays
  std::map<std::string, std::string> env = {};
};
const std::string kAny = "\x01";

class BadInput : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    if (GetParam() == Screen::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  }
  bool headless() const { return GetParam() == Screen::kNone; }

  void Expect(const Case& c, const Play& play) {
    PlayerRun run = RunPlayer(GetParam(), play);
    SCOPED_TRACE(c.arg);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_EQ(run.result.out, "");
    std::string before = c.status == 0 ? FileLine(c.arg) : "";
    if (!c.dialog || !headless()) {
      EXPECT_EQ(run.result.err, before);
    } else if (*c.dialog == kAny) {
      EXPECT_EQ(run.result.err.substr(0, before.size() + 15), before + "error message: ") << run.result.err;
      EXPECT_EQ(run.result.err.find("error message: ", before.size() + 1), std::string::npos) << run.result.err;
    } else {
      EXPECT_EQ(run.result.err, before + "error message: " + *c.dialog);
    }
    if (!headless()) EXPECT_EQ(run.dialogs, c.dialog ? 1 : 0);
    EXPECT_GE(run.result.took, c.at_least);
    // a failure is shown at once; a play lasts about as long as its clip
    EXPECT_LT(run.result.took, c.at_least + Prompt(milliseconds(c.dialog ? 10000 : 8000)));
  }

  void ExpectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) Expect(c, {{c.arg}, c.env, Files().folder, milliseconds(20000)});
  }
};

TEST_P(BadInput, FilesThatAreNotMoviesAreShownOnceAndTheRunEnds) {
  const BadFiles& f = Files();
  ExpectAll({
      {f.unknown_codecs, 0,
       "No decoder is installed for \"" + f.unknown_codecs +
           "\". Needed: video/x-unknown decoder, audio/x-unknown decoder.\n"},
      {f.zeros, 0, NoType(f.zeros)},
      {f.random, 0, NoType(f.random)},
      {"/dev/null", 0, "\"/dev/null\" holds too little data to be a movie.\n"},
      {"/dev/zero", 0, NoType("/dev/zero")},  // endless
      {f.loop, 0, "The file \"" + f.loop + "\" cannot be read: too many levels of symbolic links.\n"},
      {"%n%s%x", 0, "\"%n%s%x\" is a folder, not a movie.\n"},
      {"   ", 0, NotFound("   ")},
      {"missing %n%s%x.ogg", 0, NotFound("missing %n%s%x.ogg")},
  });
}

TEST_P(BadInput, ACutFilePlaysWhatItHolds) {
  const BadFiles& f = Files();
  ExpectAll({
      {f.header_only, 0, kAny},
      {f.half, 0, std::nullopt, milliseconds(800)},
      {f.all_but_last, 0, std::nullopt, milliseconds(1800)},
      {f.tracks_cut, 0, kAny},  // which words: see the race below
  });
}

// A demuxer that fails while decodebin is still plugging it in can have its
// error dropped, after which nothing more happens: a race, so the file is
// played many times, several at once. TOLVENIK_RACE_RUNS sets how many.
TEST(BadInputRace, ADemuxerThatFailsAtOnceEndsTheRunEveryTime) {
  const int runs = getenv("TOLVENIK_RACE_RUNS") ? atoi(getenv("TOLVENIK_RACE_RUNS")) : 240;
  const std::string path = Files().tracks_cut;
  std::vector<ChildResult> results(runs);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < 12; ++j)
    workers.emplace_back([&] {
      for (int i; (i = next++) < runs;) {
        Play play = {{path}};
        play.limit = milliseconds(20000);
        results[i] = RunPlayer(Screen::kNone, play).result;
      }
    });
  for (std::thread& worker : workers) worker.join();
  int stuck = 0, wrong = 0;
  for (const ChildResult& result : results) {
    stuck += result.timed_out;
    wrong += !result.timed_out && (result.status != 0 || result.err.rfind(FileLine(path) + "error message: ", 0) != 0);
  }
  EXPECT_EQ(stuck, 0) << "of " << runs << " runs";
  EXPECT_EQ(wrong, 0) << "of " << runs << " runs";
}

TEST_P(BadInput, AFifoPlaysWhatIsWrittenAndIsNotWaitedOnForever) {
  const BadFiles& f = Files();
  ExpectAll({{f.fifo, 0, "\"" + f.fifo + "\" holds no data.\n"}});
  std::thread writer = FeedFifo(f.fifo, TestClips().movie);
  ExpectAll({{f.fifo, 0, std::nullopt, milliseconds(1800)}});
  writer.join();
}

TEST_P(BadInput, PathsAtTheLengthLimitAndInOtherCharsets) {
  const std::string pair = "\xf0\x9f\x98\x80";
  const std::map<std::string, std::string> sjis = {{"LC_ALL", "ja_JP.SJIS"}};
  ExpectAll({
      {Files().long_path, 0, std::nullopt, milliseconds(1800)},
      {Files().long_path + "x", 255, kTooLong},
      {pair + std::string(254, 'a'), 255, kTooLong},
      {"\xed\xa0\x80.ogg", 255, kInvalid},  // a surrogate written as UTF-8
      {"\xc0\xaf.ogg", 255, kInvalid},      // overlong
      {"cut \xe3\x81", 255, kInvalid},
      {"lead byte \x82", 255, kInvalid, milliseconds(0), sjis},
      {"\x93\xae\x89\xe6 missing.ogg", 0, NotFound("\x93\xae\x89\xe6 missing.ogg"), milliseconds(0), sjis},
  });
}

// Root reads every file, so this runs the player as nobody.
TEST_P(BadInput, AFileThatCannotBeReadIsShown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the player as another user";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  ChildOptions probe;
  probe.argv = as_nobody;
  probe.argv.insert(probe.argv.end(), {"test", "-x", TOLVENIK_PLAYER});
  if (RunChild(probe).status != 0) GTEST_SKIP() << "nobody cannot run " << TOLVENIK_PLAYER << " (or no setpriv)";
  char folder[] = "/tmp/tolvenik-unreadable-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  chmod(folder, 0777);
  std::string secret = std::string(folder) + "/secret.ogg";
  fs::copy_file(TestClips().sound_only, secret);
  chmod(secret.c_str(), 0600);
  Case c = {secret, 0, "The file \"" + secret + "\" cannot be read: permission denied.\n"};
  // nobody builds a plug-in registry of its own the first time
  Play play = {{secret},
               {{"HOME", folder}, {"GST_REGISTRY_1_0", std::string(folder) + "/registry.bin"}},
               folder,
               milliseconds(60000),
               as_nobody};
  PlayerRun warm = RunPlayer(Screen::kNone, play);
  ASSERT_FALSE(warm.result.timed_out);
  Expect(c, play);
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Screens, BadInput, testing::Values(Screen::kX, Screen::kNone),
                         [](const testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::kX ? "X" : "NoDisplay";
                         });

}  // namespace
