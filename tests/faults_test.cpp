// Faults while the built player plays: the file deleted or cut short under
// it, the X server gone, many players on one display. Each run ends, in
// bounded time, with the status it should. (The video window closed by the
// user is an end-to-end case.)
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Copy(const std::string& clip, const std::string& name) {
  std::string path = TestFolder() + "/" + name;
  fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
  return path;
}

// Whether the process has `path` open.
bool HasOpen(int pid, const std::string& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    if (fs::read_symlink(fd.path(), error) == path) return true;
  return false;
}

// Does `fault` to `path` once the player has had it open for a second.
Act WhenOpen(const std::string& path, void (*fault)(const std::string& path)) {
  std::optional<milliseconds> opened;
  return [path, fault, opened](const Running& running) mutable {
    if (!opened) {
      if (HasOpen(running.pid, path)) opened = running.elapsed;
      return false;
    }
    if (running.elapsed - *opened < milliseconds(1000)) return false;
    fault(path);
    return true;
  };
}

class Faults : public TargetTest {};

// A file unlinked while open is still read to its end. One cut short ends
// early: with no dialog when it was playing, with one when it was still
// being opened (a slow machine takes longer than the second given here).
TEST_P(Faults, TheFileDeletedOrCutShortWhilePlaying) {
  const struct {
    const char* name;
    std::string clip;
    void (*fault)(const std::string& path);
    milliseconds plays;
    Leeway leeway;
  } faults[] = {
      {"deleted.ogg", TestClips().movie, [](const std::string& path) { unlink(path.c_str()); }, milliseconds(1800),
       Leeway::kNone},
      {"cut.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 20000); },
       milliseconds(0), Leeway::kDialogOrNot},
      {"emptied.ogg", TestClips().long_movie, [](const std::string& path) { truncate(path.c_str(), 0); },
       milliseconds(0), Leeway::kDialogOrNot},
  };
  for (const auto& fault : faults) {
    std::string path = Copy(fault.clip, fault.name);
    Case c = {{path}, 0, {}, fault.plays};
    c.leeway = fault.leeway;
    PlayerRun run = Check(GetParam(), c, WhenOpen(path, fault.fault));
    EXPECT_TRUE(run.acted) << fault.name << " was not opened";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Faults, testing::ValuesIn(LinuxTargets()), TargetParamName);

// The X server going away ends the run as closing the window or the dialog
// does: at once, with status 0, without a crash.
TEST(FaultsOnX, TheXServerGoingAwayEndsTheRun) {
  const struct {
    std::string arg;
    bool dialog;         // the window that shows first: the video's or a dialog
    milliseconds after;  // and how long after that the server goes
  } cases[] = {
      {TestClips().long_movie, false, milliseconds(1000)},
      // before the dialog is closed with Return
      {TestClips().folder + "/missing.ogg", true, milliseconds(0)},
  };
  for (const auto& fault : cases) {
    PrivateXServer server;  // to be taken away under the player
    if (server.display().empty()) GTEST_SKIP() << "Xvfb cannot start";
    Act kill = [&](const Running& running) {
      bool shown = fault.dialog ? !FindWindows(running.display, kDialogTitle).empty() : !running.video_windows.empty();
      if (running.elapsed < fault.after || !shown) return false;
      server.Kill();
      return true;
    };
    Case c = {{fault.arg}, 0, {}, {}, kLinux, {{"DISPLAY", server.display()}}};
    c.leeway = Leeway::kTheirWordsAfter;
    c.within = milliseconds(15000);
    PlayerRun run = Check(Target::kX, c, kill);
    EXPECT_TRUE(run.acted) << fault.arg << ": no " << (fault.dialog ? "dialog" : "video window");
  }
}

TEST(FaultsOnX, TenPlayersAtOnceOnOneDisplay) {
  if (TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  // ten on a machine of two cores take their time: the bound is for a hang
  Case c = {{TestClips().movie}, 0, {}, milliseconds(1800)};
  c.video = true;
  c.within = milliseconds(90000);
  for (const PlayerRun& run : RunPlayers(Target::kX, std::vector<Case>(10, c), 10)) Expect(Target::kX, c, run);
}

}  // namespace
