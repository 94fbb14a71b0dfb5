#include "tests/harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/wine.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A failure is shown at once, or after a first byte's 3 s wait; finding
// its dialog and closing it with Return takes a moment more, and several
// at once on one display take some seconds more.
constexpr milliseconds kShownWithin{15000};
// A play ends at its clip's end; starting and stopping the pipeline take a
// second or two of that.
constexpr milliseconds kEndsWithin{8000};
// A run is killed this long after its bound has passed, so that one that
// is only slow is told from one that hangs.
constexpr milliseconds kKillAfter{10000};

// Wine starts its own server and loads the Windows build's libraries in
// every run; on a busy machine that costs as much again as the run itself.
constexpr int kWineSlower = 2;

// The row's own `within` wins; zero falls back to a default chosen by whether a dialog is
// expected. Wine doubles either: a row with no dialog and no `within` gets 8000 ms on X and 16000
// ms under Wine.
milliseconds Within(Target target, const Case& c) {
  milliseconds within = c.within.count() ? c.within : c.shown ? kShownWithin : kEndsWithin;
  return target == Target::kWine ? within * kWineSlower : within;
}

// The part of stderr that comes before any dialog's text. Only the first argument goes into the
// file line.
std::string Ours(const Case& c) {
  if (c.args.empty()) return kUsage;
  return c.status == 255 ? "" : FileLine(c.args[0]);
}

// Counts matches that do not overlap. `what` must not be empty, or `at` would never move forward.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

// Made once, on first use; the static's initialisation is thread-safe, which matters as RunPlayers
// gets here from several threads. Mode 0700 is what the XDG specification asks of a runtime
// folder.
std::string RuntimeFolder() {
  static const std::string folder = [] {
    std::string path = TestFolder() + "/runtime";
    mkdir(path.c_str(), 0700);
    return path;
  }();
  return folder;
}

PlayerRun RunOnce(Target target, const Case& c, const Act& act) {
  ChildOptions options;
  if (target == Target::kWine) {
    options.argv = WineCommand(WindowsPlayer());
  } else {
    options.argv = c.wrapper;
    options.argv.push_back(TOLVENIK_PLAYER);
  }
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  options.env = BaseEnv(target);
  // Applied after the base environment, so a row can replace any of its values, DISPLAY included.
  for (const auto& [name, value] : c.env) options.env[name] = value;
  options.cwd = c.cwd;
  // Later than the bound Expect checks, so a slow run still finishes and reports its time. With
  // `plays` 1800 and `within` 6200 on X, unscaled, Expect wants an end before 8000 ms and the kill
  // comes at 18000 ms.
  options.limit = Bound(c.plays + Within(target, c)) + Bound(kKillAfter);

  PlayerRun run;
  // with no display, what DISPLAY names cannot be opened
  std::string display = target == Target::kNone ? "" : options.env["DISPLAY"];
  bool close_dialogs = c.leeway != Leeway::kTheirWordsAfter;
  bool acting = static_cast<bool>(act);
  // A set, because the same window is found again on later ticks and must count as one dialog.
  std::set<std::string> dialogs;
  auto start = std::chrono::steady_clock::now();
  options.tick = [&](int pid) {
    milliseconds elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::vector<std::string> videos;
    if (target == Target::kWine)
      videos = FindWindows(display, kWineVideoWindowTitle);
    else if (!display.empty())
      videos = FindVideoWindows(display, pid);
    // Stays true once set: the window may be gone again by the end of the run.
    if (!videos.empty()) run.video_window = true;
    // Once the act returns true it is not called again, and its time becomes the start of the
    // bound in Expect.
    if (acting && act({pid, elapsed, display, videos})) {
      acting = false;
      run.acted = elapsed;
    }
    if (display.empty() || !close_dialogs) return;
    // Return again on a dialog still there: a window can be found before it
    // can take the focus
    // (the player's own, so that players can run side by side; Wine's and a
    // wrapper's dialogs are another process's)
    int owner = target == Target::kWine || !c.wrapper.empty() ? 0 : pid;
    for (const std::string& dialog : FindWindows(display, kDialogTitle, owner)) {
      dialogs.insert(dialog);
      PressReturn(display, dialog);
    }
  };
  run.result = RunChild(options);
  // Wine's own output is taken out here, so that Expect can compare stderr exactly.
  if (target == Target::kWine) {
    WineErrors errors = SplitWineErrors(run.result.err);
    run.result.err = errors.program;
    run.texts = errors.dialogs;
  }
  run.dialogs =
      display.empty() ? static_cast<int>(Count(run.result.err, kDialogOnStderr)) : static_cast<int>(dialogs.size());
  return run;
}

}  // namespace

const char kAnyText[] = "\x01";

std::vector<Target> Targets() {
  std::vector<Target> targets = LinuxTargets();
  if (!WindowsPlayer().empty()) targets.push_back(Target::kWine);
  return targets;
}

std::vector<Target> LinuxTargets() { return {Target::kX, Target::kNone}; }

std::string TargetName(Target target) {
  switch (target) {
    case Target::kX:
      return "X";
    case Target::kNone:
      return "NoDisplay";
    case Target::kWine:
      return "Wine";
  }
  return "?";
}

bool RunsOn(Target target, Platforms platforms) { return platforms & (target == Target::kWine ? kWindows : kLinux); }

// Counts from the first tick that saw a window, kept in the closure between calls. Seen first at
// 1200 ms with `after` 500, the window is closed on the first tick at 1700 ms or later that finds
// one.
Act CloseVideoWindow(milliseconds after) {
  std::optional<milliseconds> shown;
  return [after, shown](const Running& running) mutable {
    if (running.video_windows.empty()) return false;
    if (!shown) shown = running.elapsed;
    if (running.elapsed - *shown < after) return false;
    RequestClose(running.display, running.video_windows.front());
    return true;
  };
}

std::map<std::string, std::string> BaseEnv(Target target) {
  std::map<std::string, std::string> env = {{"DISPLAY", target == Target::kNone ? "" : TestDisplay()},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"PULSE_SERVER", ""},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                                            {"XDG_RUNTIME_DIR", RuntimeFolder()},
                                            {"TMPDIR", TestFolder()},
                                            {"LC_ALL", "C.UTF-8"},
                                            {"ALSA_CONFIG_PATH", NoSoundConfig()}};
  // Set last, so that Wine's values replace the common ones of the same name.
  if (target == Target::kWine) {
    env["ALSA_CONFIG_PATH"] = NullSoundConfig();
    for (const auto& [name, value] : TestWinePrefix()) env[name] = value;
  }
  return env;
}

// Only a segmentation fault under Wine (status 139) is tried again, up to kWineAttempts runs in
// all. The last run is returned whatever its outcome, so a crash each time still fails in Expect.
PlayerRun RunPlayer(Target target, const Case& c, const Act& act) {
  PlayerRun run = RunOnce(target, c, act);
  for (int attempt = 1; target == Target::kWine && run.result.status == 128 + SIGSEGV && attempt < kWineAttempts;
       ++attempt)
    run = RunOnce(target, c, act);
  return run;
}

void Expect(Target target, const Case& c, const PlayerRun& run) {
  const ChildResult& result = run.result;
  // a failure shows the row and all that the player wrote
  SCOPED_TRACE(Describe(c) + ", on " + TargetName(target) + "\nthe player's stdout:\n" + result.out +
               "\nthe player's stderr:\n" + result.err);
  const std::string& err = result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << err;
  EXPECT_EQ(result.out, "");

  const std::string ours = target == Target::kWine ? Crlf(Ours(c)) : Ours(c);
  const bool on_stderr = target == Target::kNone;  // where a dialog is written
  switch (c.leeway) {
    case Leeway::kNone:
      // With a display the dialog is a window, so stderr must hold our lines and nothing else.
      if (!c.shown || !on_stderr) {
        EXPECT_EQ(err, ours);
      } else if (c.shown->linux_text == kAnyText) {
        // Compares only up to the dialog's marker; the `- 1` leaves out the array's closing NUL.
        EXPECT_EQ(err.substr(0, ours.size() + sizeof kDialogOnStderr - 1), ours + kDialogOnStderr) << err;
      } else {
        EXPECT_EQ(err, ours + kDialogOnStderr + c.shown->linux_text);
      }
      EXPECT_EQ(run.dialogs, c.shown ? 1 : 0) << err;
      break;
    case Leeway::kDialogOrNot:
      EXPECT_LE(run.dialogs, 1) << err;
      if (run.dialogs == 0 || !on_stderr)
        EXPECT_EQ(err, ours);
      else
        EXPECT_EQ(err.substr(0, ours.size() + sizeof kDialogOnStderr - 1), ours + kDialogOnStderr) << err;
      break;
    case Leeway::kTheirWordsAfter:
      EXPECT_EQ(err.substr(0, ours.size()), ours) << err;
      break;
  }
  if (target == Target::kWine) {
    std::vector<std::string> texts;
    if (c.shown) texts.push_back(WineText(c.shown->windows_code));
    EXPECT_EQ(run.texts, texts);
  }
  if (c.video && target != Target::kNone) {
    EXPECT_EQ(run.video_window, *c.video);
  }

  // The lower limit holds even when the test acted; the upper one is counted from the act if there
  // was one, else from `plays`.
  EXPECT_GE(result.took, c.plays);
  milliseconds from = run.acted ? *run.acted : c.plays;
  EXPECT_LT(result.took, from + Bound(Within(target, c))) << (run.acted ? "after the test acted" : "");
}

// A skip or a fatal failure here keeps the test's body from running. A suite that overrides SetUp
// has to call this one to keep that.
void TargetTest::SetUp() {
  if (target() != Target::kNone && TestDisplay().empty()) GTEST_SKIP() << "Xvfb cannot start";
  // the prefix is made by a setup test whenever a Windows player is given
  if (target() == Target::kWine) {
    ASSERT_FALSE(TestWinePrefix().empty()) << "no Wine prefix";
  }
}

std::string TargetParamName(const testing::TestParamInfo<Target>& info) { return TargetName(info.param); }

std::string Describe(const Case& c) {
  std::string text = "row: args {";
  // Compares addresses, not text, so a later argument equal to the first still gets its comma.
  for (const std::string& arg : c.args) text += (&arg == &c.args.front() ? "\"" : ", \"") + arg + "\"";
  text += "}, status " + std::to_string(c.status);
  if (c.shown) text += ", shows \"" + c.shown->linux_text + "\"";
  if (c.plays.count()) text += ", plays " + std::to_string(c.plays.count()) + " ms";
  text += c.on == kBoth ? ", on both" : c.on == kWindows ? ", on Windows" : ", on Linux";
  for (const auto& [name, value] : c.env) text += ", " + name + "=" + value;
  if (!c.cwd.empty()) text += ", in " + c.cwd;
  if (c.video) text += *c.video ? ", with video" : ", without video";
  if (c.within.count()) text += ", within " + std::to_string(c.within.count()) + " ms";
  return text;
}

PlayerRun Check(Target target, const Case& c, const Act& act) {
  if (!RunsOn(target, c.on)) {
    // GTEST_SKIP returns with no value, which this function cannot do, so a lambda takes the
    // return. The caller's body goes on, with an empty run.
    [&] { GTEST_SKIP() << Describe(c) << ": not run on " << TargetName(target); }();
    return {};
  }
  PlayerRun run = RunPlayer(target, c, act);
  Expect(target, c, run);
  return run;
}

// Rows are filtered before the run, so that `rows` and `runs` share one index. Checks wait until
// all runs are over and happen on the test's own thread.
void CheckTable(Target target, const std::vector<Case>& cases, int at_once) {
  std::vector<Case> rows;
  for (const Case& c : cases)
    if (RunsOn(target, c.on)) rows.push_back(c);
  if (rows.empty()) GTEST_SKIP() << "no row of the table runs on " << TargetName(target);
  std::vector<PlayerRun> runs = RunPlayers(target, rows, at_once);
  for (size_t row = 0; row < rows.size(); ++row) Expect(target, rows[row], runs[row]);
}

std::vector<PlayerRun> RunPlayers(Target target, const std::vector<Case>& cases, int at_once) {
  // Sized before the threads start: each writes only the slots whose index it took, so no lock is
  // needed and the order is that of the cases.
  std::vector<PlayerRun> runs(cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> players;
  for (int i = 0; i < std::max(at_once, 1); ++i)
    players.emplace_back([&] {
      // Each worker stops at the first index past the end, so 19 cases and 4 workers leave `next`
      // at 23.
      for (size_t row; (row = next++) < cases.size();) runs[row] = RunPlayer(target, cases[row]);
    });
  for (std::thread& player : players) player.join();
  return runs;
}

std::vector<std::string> AsNobody(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to run the player as another user";
    return {};
  }
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  ChildOptions probe;
  probe.argv = as_nobody;
  probe.argv.insert(probe.argv.end(), {"test", "-x", TOLVENIK_PLAYER});
  if (RunChild(probe).status != 0) {
    why = std::string("nobody cannot run ") + TOLVENIK_PLAYER + " (or no setpriv)";
    return {};
  }
  return as_nobody;
}

std::map<std::string, std::string> NobodysFolders(const std::string& folder) {
  return {{"HOME", folder},
          {"GST_REGISTRY_1_0", folder + "/registry.bin"},
          {"XDG_RUNTIME_DIR", folder},
          {"TMPDIR", folder}};
}
