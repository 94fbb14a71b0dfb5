// The built player run as a user runs it, for every test of the whole
// program: one row type for a case, one way to run it on a target and one
// way to check what it did.
//
// Targets: the native player on a private X server, where every dialog is
// found by its title and closed with Return; the native player with no
// display, where dialogs are written to stderr; and the Windows build under
// Wine on a private X server (see tests/wine.h for where Wine differs).
// Every bound is scaled by TOLVENIK_TIME_SCALE (Bound()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child_process.h"
#include "tests/texts.h"

enum class Target { kX, kNone, kWine };

// The targets a build can test: X and no display, and Wine when the tests
// were built with a Windows player.
std::vector<Target> Targets();
// The Linux targets alone.
std::vector<Target> LinuxTargets();
// "X", "NoDisplay" or "Wine", for test names.
std::string TargetName(Target target);
// The same, as INSTANTIATE_TEST_SUITE_P names a suite's cases by target.
std::string TargetParamName(const testing::TestParamInfo<Target>& info);

// The platforms a case is run on.
enum Platforms { kLinux = 1, kWindows = 2, kBoth = kLinux | kWindows };
bool RunsOn(Target target, Platforms platforms);

// The one dialog a case shows, as each platform words it: the stand-in's
// text, and the code whose text Windows shows (an HRESULT, or a Win32 error
// for a path that cannot be converted; 0 when the case is not run there).
struct Shown {
  std::string linux_text;  // kAnyText when the words are a decoder's
  uint32_t windows_code = 0;
};
extern const char kAnyText[];

// How far a run may stray from its row, when something else races it.
enum class Leeway {
  kNone,
  // a fault may come while the file is still being opened, and then shows
  // as one dialog, whatever its words
  kDialogOrNot,
  // the run may end in the platform's hands (Xlib on a lost server, a
  // decoder on a damaged file), which write their own words after ours;
  // dialogs are left open
  kTheirWordsAfter,
};

// One case: the command line and what the run must do. Tables give the
// first fields in order and set the few others by name. What the player
// writes to stderr follows from the row: the usage text without an
// argument, nothing before the dialog when the path cannot be converted
// (status 255), else the banner and the file line; then, where there is no
// display, the dialog's text.
struct Case {
  std::vector<std::string> args;
  int status = 0;                      // 0 (also when the X server went away); 255 (-1)
  std::optional<Shown> shown = {};     // the one dialog, or none
  std::chrono::milliseconds plays{0};  // how long the run lasts at least
  Platforms on = kLinux;
  std::map<std::string, std::string> env = {};  // over the base environment
  std::string cwd = {};
  std::optional<bool> video = {};  // whether a video window shows, where there is a display
  Leeway leeway = Leeway::kNone;
  // How long the run may go on after `plays`, or after the test acted on
  // it; 0 for the default: a failure is shown at once, a play ends at its
  // clip's end.
  std::chrono::milliseconds within{0};
  std::vector<std::string> wrapper = {};  // run the player through this command
};

// Where the run stands, for a test that acts on it while it runs.
struct Running {
  int pid;
  std::chrono::milliseconds elapsed;
  std::string display;                     // "" with no display
  std::vector<std::string> video_windows;  // the video windows on it now
};
// Called every 50 ms until it returns true, once it has acted.
using Act = std::function<bool(const Running&)>;

// Closes the video window, as a user would with the close box, once it has
// shown for `after`.
Act CloseVideoWindow(std::chrono::milliseconds after);

struct PlayerRun {
  ChildResult result;              // under Wine, err holds the program's lines only
  int dialogs = 0;                 // on a display, dialog windows seen; without one, dialogs on stderr
  std::vector<std::string> texts;  // under Wine, the texts of the dialogs shown
  bool video_window = false;
  std::optional<std::chrono::milliseconds> acted;  // when the Act acted
};

// The environment every run starts from: no sound device, a UTF-8 locale,
// the target's display, and runtime and temporary folders in the test's
// own folder, so that nothing is left in /tmp. Wine is given a sound device
// that plays nothing: without any it plays no sound, and a file of sound
// alone fails.
std::map<std::string, std::string> BaseEnv(Target target);

// Runs the case's command on `target`; killed when its bound passes.
PlayerRun RunPlayer(Target target, const Case& c, const Act& act = {});

// Runs every case on `target`, `at_once` of them at a time; the runs in
// the cases' order.
std::vector<PlayerRun> RunPlayers(Target target, const std::vector<Case>& cases, int at_once);

// Checks the run against the row: its status, what it wrote, the dialogs
// it showed, how long it took.
void Expect(Target target, const Case& c, const PlayerRun& run);

// The base of every suite run on each target: skips a case whose target
// cannot start (the private Xvfb), and fails one on Wine without its prefix.
class TargetTest : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override;
  Target target() const { return GetParam(); }
};

// Runs and checks the case when it runs on `target`, and returns the run;
// when it does not, skips the test, saying so.
PlayerRun Check(Target target, const Case& c, const Act& act = {});

// Runs and checks the rows of a table that run on `target`, `at_once` of
// them at a time; skips the test, saying so, when none does.
void CheckTable(Target target, const std::vector<Case>& cases, int at_once = 1);

// The row as a failure shows it: its arguments and what differs from a
// row's defaults.
std::string Describe(const Case& c);

// The wrapper that runs the player as nobody, for a file that root would
// read anyway; empty, with the reason in `why`, where that cannot be: not
// root, no setpriv, or the player out of nobody's reach (under a folder of
// mode 700).
std::vector<std::string> AsNobody(std::string& why);

// Folders of nobody's own in `folder` for a run: a home, a runtime and a
// temporary folder, and GStreamer's registry, which nobody builds itself
// the first time.
std::map<std::string, std::string> NobodysFolders(const std::string& folder);
