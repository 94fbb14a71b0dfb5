/*
 * Turns a Play into a child process and watches it until it ends. The command line and environment
 * are put together first, then RunChild calls the tick while the player runs. The tick passes
 * control to the test's own hook, then looks at the display, closing dialogs and noting the video
 * window in the PlayerRun that is returned.
 */
#include "tests/player_run.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tests/clips.h"

const char kPlayerBanner[] =
    "DirectShow \x82\xc5 \x93\xae\x89\xe6\x8d\xc4\x90\xb6\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80"
    "\x82\xcc\x8e\xc0\x8c\xb1 Ver.1.00 by Vomu.\n";
const char kVideoWindowName[] = "ActiveMovie Window";

std::string FileLine(const std::string& arg) { return kPlayerBanner + ("file:" + arg + ".\n"); }

std::map<std::string, std::string> BaseEnv(Screen screen) {
  return {{"DISPLAY", screen == Screen::kX ? TestDisplay() : ""},
          {"WAYLAND_DISPLAY", ""},
          {"PULSE_SERVER", ""},
          {"XDG_RUNTIME_DIR", ""},
          {"LC_ALL", "C.UTF-8"},
          {"ALSA_CONFIG_PATH", NoSoundConfig()}};
}

std::chrono::milliseconds Prompt(std::chrono::milliseconds bound) {
  const char* scale = getenv("TOLVENIK_TIME_SCALE");
  long times = scale ? std::strtol(scale, nullptr, 10) : 1;
  // Text that is no number parses as 0, which the floor of 1 turns into no scaling; "3" makes 30 s
  // into 90 s.
  return bound * std::max(times, 1L);
}

PlayerRun RunPlayer(Screen screen, const Play& play) {
  ChildOptions options;
  options.argv = play.wrapper;
  options.argv.push_back(TOLVENIK_PLAYER);
  options.argv.insert(options.argv.end(), play.args.begin(), play.args.end());
  options.env = BaseEnv(screen);
  for (const auto& [name, value] : play.env) options.env[name] = value;
  options.cwd = play.cwd;
  options.limit = Prompt(play.limit);
  PlayerRun run;
  // Read after the overrides, so the windows are sought on the display the player really gets.
  std::string display = options.env["DISPLAY"];
  auto start = std::chrono::steady_clock::now();
  std::set<std::string> seen;
  options.tick = [&](int pid) {
    if (play.tick)
      play.tick(pid, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    if (display.empty()) return;
    if (play.close_dialogs) {
      // a slow machine may still show a dialog at the next look
      for (const std::string& dialog : FindWindows(display, "error message")) {
        // The set counts a window once, though Return goes to it again at each look that finds it.
        if (seen.insert(dialog).second) ++run.dialogs;
        PressReturn(display, dialog);
      }
    }
    if (!FindWindows(display, kVideoWindowName).empty()) run.video_window = true;
  };
  run.result = RunChild(options);
  return run;
}
