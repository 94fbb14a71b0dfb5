// The built player run as a user runs it, for the tests of bad input,
// damaged files and faults: on the tests' X server, where every dialog is
// found by its title and closed with Return, or with no display.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/child_process.h"

enum class Screen { kX, kNone };

extern const char kPlayerBanner[];
extern const char kVideoWindowName[];

// What the player writes to stderr before it plays `arg`.
std::string FileLine(const std::string& arg);

struct Play {
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};  // over the base environment
  std::string cwd = {};
  std::chrono::milliseconds limit{30000};
  std::vector<std::string> wrapper = {};  // run the player through this command
  bool close_dialogs = true;
  // Called every 50 ms while the player runs, with the time since it started.
  std::function<void(int pid, std::chrono::milliseconds elapsed)> tick = {};
};

struct PlayerRun {
  ChildResult result;
  int dialogs = 0;  // windows of dialogs seen, each closed with Return
  bool video_window = false;
};

// The environment every run starts from: no sound device, a UTF-8 locale,
// and the display asked for (the tests' X server, which `env` may replace).
std::map<std::string, std::string> BaseEnv(Screen screen);

// `bound` on how long the player may take, times TOLVENIK_TIME_SCALE: 1, or
// more for a build that runs slower, as the sanitized one does.
std::chrono::milliseconds Prompt(std::chrono::milliseconds bound);

// Runs the player; killed when Prompt(play.limit) passes.
PlayerRun RunPlayer(Screen screen, const Play& play);
