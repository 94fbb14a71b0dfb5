// Faults while the built player plays: the file deleted or cut short under
// it, the video window closed, the X server gone, many players on one
// display. Each run ends, in bounded time, with the status it should.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/player_run.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Copy(const std::string& clip, const std::string& name) {
  std::string path = TestClips().folder + "/" + name;
  fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
  return path;
}

class Faults : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    if (GetParam() == Screen::kX && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  }
};

// Whether the process has `path` open.
bool HasOpen(int pid, const std::string& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (fs::read_symlink(fd.path(), error) == path) return true;
  return false;
}

// A file unlinked while open is still read to its end. One cut short ends
// early: with no dialog when it was playing, with one when it was still
// being opened (a slow machine takes longer than the second given here).
TEST_P(Faults, TheFileDeletedOrCutShortWhilePlaying) {
  const struct {
    const char* name;
    std::string clip;
    void (*fault)(const std::string& path);
    milliseconds at_least;
    int most_dialogs;
  } cases[] = {
      {"deleted.ogg", TestClips().movie, [](const std::string& path) { unlink(path.c_str()); }, milliseconds(1800),
       0},
      {"cut.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 20000); },
       milliseconds(0), 1},
      {"emptied.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 0); },
       milliseconds(0), 1},
  };
  for (const auto& c : cases) {
    std::string path = Copy(c.clip, c.name);
    milliseconds opened{-1};
    bool done = false;
    Play play = {{path}};
    play.limit = milliseconds(30000);
    play.tick = [&](int pid, milliseconds elapsed) {
      if (done) return;
      if (opened.count() < 0) {
        if (HasOpen(pid, path)) opened = elapsed;
        return;
      }
      if (elapsed - opened < milliseconds(1000)) return;
      c.fault(path);
      done = true;
    };
    PlayerRun run = RunPlayer(GetParam(), play);
    EXPECT_TRUE(done) << c.name;
    EXPECT_FALSE(run.result.timed_out) << c.name;
    EXPECT_EQ(run.result.status, 0) << c.name;
    const std::string& err = run.result.err;
    EXPECT_EQ(err.substr(0, FileLine(path).size()), FileLine(path)) << c.name;
    size_t dialogs = 0;
    for (size_t at = 0; (at = err.find("error message: ", at)) != std::string::npos; ++at) ++dialogs;
    EXPECT_LE(std::max<size_t>(dialogs, run.dialogs), static_cast<size_t>(c.most_dialogs)) << err;
    if (dialogs == 0) EXPECT_EQ(err, FileLine(path)) << c.name;
    EXPECT_GE(run.result.took, c.at_least) << c.name;
    EXPECT_LT(run.result.took, opened + Prompt(milliseconds(8000))) << c.name << " is over in 2 s or cut";
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, Faults, testing::Values(Screen::kX, Screen::kNone),
                         [](const testing::TestParamInfo<Screen>& info) {
                           return info.param == Screen::kX ? "X" : "NoDisplay";
                         });

TEST(FaultsOnX, ClosingTheVideoWindowWhilePlayingEndsTheRun) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  std::string display = TestDisplay();
  // The window shows while the file is still being opened, when closing
  // it fails the render; so it is closed once it has shown for a while.
  bool closed = false;
  milliseconds shown{-1};
  Play play = {{TestClips().long_movie}};
  play.tick = [&](int, milliseconds elapsed) {
    if (closed) return;
    std::vector<std::string> windows = FindWindows(display, kVideoWindowName);
    if (windows.empty()) return;
    if (shown.count() < 0) shown = elapsed;
    if (elapsed - shown < Prompt(milliseconds(1500))) return;
    RequestClose(display, windows.front());
    closed = true;
  };
  PlayerRun run = RunPlayer(Screen::kX, play);
  EXPECT_TRUE(closed);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, FileLine(TestClips().long_movie));
  EXPECT_EQ(run.dialogs, 0);
  EXPECT_LT(run.result.took - shown, Prompt(milliseconds(10000))) << "the clip lasts 60 s";
}

// The X server going away ends the run as closing the window or the dialog
// does: at once, with status 0, without a crash.
TEST(FaultsOnX, TheXServerGoingAwayEndsTheRun) {
  const struct {
    std::string arg;
    const char* wait_for;  // the window that shows first
    milliseconds after;    // and how long after that the server goes
  } cases[] = {
      {TestClips().long_movie, kVideoWindowName, milliseconds(1000)},
      // before the dialog is closed with Return
      {TestClips().folder + "/missing.ogg", "error message", milliseconds(0)},
  };
  for (const auto& c : cases) {
    PrivateXServer server;  // to be taken away under the player
    if (server.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    bool killed = false;
    Play play = {{c.arg}, {{"DISPLAY", server.display()}}};
    play.limit = milliseconds(30000);
    play.close_dialogs = false;
    play.tick = [&](int, milliseconds elapsed) {
      if (killed || elapsed < c.after || FindWindows(server.display(), c.wait_for).empty()) return;
      server.Kill();
      killed = true;
    };
    PlayerRun run = RunPlayer(Screen::kX, play);
    EXPECT_TRUE(killed) << c.arg;
    EXPECT_FALSE(run.result.timed_out) << c.arg;
    EXPECT_EQ(run.result.status, 0) << c.arg << "\n" << run.result.err;
    EXPECT_EQ(run.result.err.substr(0, FileLine(c.arg).size()), FileLine(c.arg));
    EXPECT_LT(run.result.took, Prompt(milliseconds(15000))) << c.arg;
  }
}

TEST(FaultsOnX, TenPlayersAtOnceOnOneDisplay) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  std::vector<PlayerRun> runs(10);
  std::vector<std::thread> players;
  // ten on a machine of two cores take their time: the bound is for a hang
  Play play = {{TestClips().movie}};
  play.limit = milliseconds(90000);
  for (PlayerRun& run : runs)
    players.emplace_back([&run, &play] { run = RunPlayer(Screen::kX, play); });
  for (std::thread& player : players) player.join();
  for (const PlayerRun& run : runs) {
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, FileLine(TestClips().movie));
    EXPECT_EQ(run.dialogs, 0);
    EXPECT_TRUE(run.video_window);
    EXPECT_GE(run.result.took, milliseconds(1800));
  }
}

}  // namespace
