// Whatever a user names on the command line, the built player ends as it
// should: at most the one dialog expected, the expected status, in bounded
// time. Paths at the conversion limit and in other charsets are with the
// end-to-end cases (e2e_test.cpp), which run on Windows too.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"
#include "tests/mutate.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string NotFound(const std::string& path) {
  return NamedIfItFits("The file \"" + path + "\" cannot be found.", "The file cannot be found.");
}
std::string NoType(const std::string& path) {
  return NamedIfItFits("The format of \"" + path + "\" is not one that can be played.",
                       "The file's format is not one that can be played.");
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The files the cases name, made once in a folder of their own.
struct BadFiles {
  std::string folder;
  std::string unknown_codecs, header_only, half, all_but_last, zeros, random, loop, odd_folder, fifo;
  std::string tracks_cut;  // Matroska cut inside its track headers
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

class BadInput : public TargetTest {
 protected:
  void CheckAll(std::vector<Case> cases, int at_once = 1) {
    for (Case& c : cases) c.cwd = Files().folder;
    CheckTable(GetParam(), cases, at_once);
  }
};

TEST_P(BadInput, FilesThatAreNotMoviesAreShownOnceAndTheRunEnds) {
  const BadFiles& f = Files();
  CheckAll({
      {{f.unknown_codecs},
       0,
       Shown{NamedIfItFits(
           "No decoder is installed for \"" + f.unknown_codecs +
               "\". Needed: video/x-unknown decoder, audio/x-unknown decoder.",
           "No decoder is installed for this movie. Needed: video/x-unknown decoder, audio/x-unknown decoder.")}},
      {{f.zeros}, 0, Shown{NoType(f.zeros)}},
      {{f.random}, 0, Shown{NoType(f.random)}},
  });
}

TEST_P(BadInput, NamesOfNoFileThatPlaysAreShownOnceAndTheRunEnds) {
  const BadFiles& f = Files();
  CheckAll({
      {{f.loop}, 0, Shown{"The file \"" + f.loop + "\" cannot be read: too many levels of symbolic links.\n"}},
      {{"%n%s%x"}, 0, Shown{"\"%n%s%x\" is a folder, not a movie.\n"}},
      {{"   "}, 0, Shown{NotFound("   ")}},
      {{"missing %n%s%x.ogg"}, 0, Shown{NotFound("missing %n%s%x.ogg")}},
  });
}

TEST_P(BadInput, ACutFilePlaysWhatItHolds) {
  const BadFiles& f = Files();
  CheckAll({
      {{f.header_only}, 0, Shown{kAnyText}},
      {{f.half}, 0, {}, milliseconds(800)},
      {{f.all_but_last}, 0, {}, milliseconds(1800)},
      {{f.tracks_cut}, 0, Shown{kAnyText}},  // which words: see the race below
  });
}

// A demuxer that fails while decodebin is still plugging it in can have its
// error dropped, after which nothing more happens: a race, so the file is
// played many times, several at once. TOLVENIK_RACE_RUNS sets how many.
TEST(BadInputRace, ADemuxerThatFailsAtOnceEndsTheRunEveryTime) {
  const int runs = getenv("TOLVENIK_RACE_RUNS") ? atoi(getenv("TOLVENIK_RACE_RUNS")) : 240;
  Case c = {{Files().tracks_cut}, 0, Shown{kAnyText}};
  // twelve at a time, on as few as two cores: a stalled preroll is tried
  // again after 10 s of silence, and on a busy machine the second try can
  // be slow to start too
  c.within = milliseconds(30000);
  std::vector<PlayerRun> played = RunPlayers(Target::kNone, std::vector<Case>(runs, c), 12);
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + " of " + std::to_string(runs));
    Expect(Target::kNone, c, played[i]);
  }
}

// A path as a file URI: "file://" and the path, its bytes escaped where a
// URI may not hold them.
std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

TEST_P(BadInput, AFifoPlaysWhatIsWrittenAndIsNotWaitedOnForever) {
  const BadFiles& f = Files();
  // one that nobody writes to, side by side with the other's play, each
  // named by its path and by its file URI
  const std::string silent = f.folder + "/silent fifo";
  mkfifo(silent.c_str(), 0600);
  for (bool uri : {false, true}) {
    const std::string quiet = uri ? FileUri(silent) : silent;
    const std::string played = uri ? FileUri(f.fifo) : f.fifo;
    SCOPED_TRACE(played);
    std::thread writer = FeedFifo(f.fifo, TestClips().movie);
    CheckAll({{.args = {quiet},
               .shown = Shown{NamedIfItFits("\"" + quiet + "\" holds no data.", "The file holds no data.")}},
              {.args = {played}, .plays = milliseconds(1800)}},
             2);
    writer.join();
  }
}

// One FLV tag whose extended timestamp byte is damaged is due 1188 hours
// in: GStreamer takes that for the file's length and its sink waits for the
// tag while the clock runs on. The rest plays, and then the run ends.
TEST_P(BadInput, ATagDueHoursAheadEndsTheRunSoonAfterTheRest) {
  const std::string folder = TestFolder() + "/timestamps";
  fs::create_directories(folder);
  const std::string flv = folder + "/whole.flv", damaged = folder + "/hours ahead.flv";
  ChildResult made =
      Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=1", "-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "22050", flv});
  ASSERT_EQ(made.status, 0) << made.err;
  // about half way through the second of tags
  const std::string whole = ReadAll(flv);
  const std::string bytes = SetFlvTagTimeHighByte(whole, 20, 0xff);
  ASSERT_NE(bytes, whole);
  WriteAll(damaged, bytes);
  Case played = {{flv}, 0, {}, milliseconds(800)};
  // the player waits 10 s in which nothing flows before it ends the run
  Case ended = {{damaged}, 0, {}, milliseconds(800)};
  ended.within = milliseconds(10000 + 8000);
  // a slideshow's pictures, 12 s apart with nothing between, come in time
  // and its last is shown for as long as the file says: 24 s in all
  const std::string slides = folder + "/slides.mkv";
  made = Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=1/12:duration=13", "-c:v", "libx264", "-pix_fmt",
                 "yuv420p", "-r", "1/12", slides});
  ASSERT_EQ(made.status, 0) << made.err;
  Case slideshow = {{slides}, 0, {}, milliseconds(23500)};
  CheckAll({played, ended, slideshow});
}

// What is not a plain file or a folder may never give a byte; none of
// these is a movie, and none may keep the run waiting.
TEST_P(BadInput, DevicesSocketsAndKernelFilesEndInTime) {
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);  // nobody writes to it
  ASSERT_GE(terminal, 0);
  grantpt(terminal);
  unlockpt(terminal);
  const std::string pts = ptsname(terminal);
  const std::string socket_file = TestFolder() + "/socket";
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_file.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_file.c_str(), socket_file.size());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(listening, 1);
  CheckAll(
      {
          {{pts}, 0, Shown{"\"" + pts + "\" holds no data.\n"}},
          {{FileUri(pts)}, 0, Shown{"\"" + FileUri(pts) + "\" holds no data.\n"}},
          {{socket_file}, 0, Shown{"The file \"" + socket_file + "\" cannot be opened for reading.\n"}},
          {{"/dev/null"}, 0, Shown{"\"/dev/null\" holds too little data to be a movie.\n"}},
          {{"/dev/zero"}, 0, Shown{NoType("/dev/zero")}},  // endless
          {{"/proc/self/status"}, 0, Shown{kAnyText}},
      },
      6);  // the terminal's waits for a first byte beside the others
  close(listening);
  unlink(socket_file.c_str());
  close(terminal);
}

// On Windows a console write that fails is only a failed write: a closed
// pipe, a closed or a full stderr change nothing else, and the texts do
// not move to stdout, which stays the harness's.
TEST_P(BadInput, AStderrThatCannotBeWrittenChangesNothing) {
  for (const char* redirect : {"2> >(exec 0<&-; sleep 4)", "2>&-", "2>/dev/full"}) {
    SCOPED_TRACE(redirect);
    Case c = {{TestClips().movie}, 0, {}, milliseconds(1800)};
    c.wrapper = {"bash", "-c", std::string("\"$@\" ") + redirect, "bash"};
    PlayerRun run = RunPlayer(GetParam(), c);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_GE(run.result.took, c.plays);
  }
}

// Root reads every file, so this runs the player as nobody.
TEST_P(BadInput, AFileThatCannotBeReadIsShown) {
  std::string why;
  const std::vector<std::string> as_nobody = AsNobody(why);
  if (as_nobody.empty()) GTEST_SKIP() << why;
  // nobody must reach the file, though not read it
  chmod(TestFolder().c_str(), 0711);
  std::string folder = TestFolder() + "/unreadable";
  ASSERT_TRUE(fs::create_directories(folder));
  chmod(folder.c_str(), 0777);
  std::string secret = folder + "/secret.ogg";
  fs::copy_file(TestClips().sound_only, secret);
  chmod(secret.c_str(), 0600);
  std::map<std::string, std::string> env = NobodysFolders(folder);
  Case c = {{secret}, 0,     Shown{"The file \"" + secret + "\" cannot be read: permission denied.\n"}, {}, kLinux,
            env,      folder};
  c.wrapper = as_nobody;
  Case warm = c;
  warm.within = milliseconds(60000);
  ASSERT_FALSE(RunPlayer(Target::kNone, warm).result.timed_out);
  Check(GetParam(), c);
}

INSTANTIATE_TEST_SUITE_P(Targets, BadInput, testing::ValuesIn(LinuxTargets()), TargetParamName);

}  // namespace
