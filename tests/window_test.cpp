// The video window and the dialogs as X clients among others: their
// connections lost in every way one can be, each private X server with or
// without a window manager of the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/clips.h"
#include "tests/player_run.h"

namespace {

using std::chrono::milliseconds;

// How long a run may go on once its window or connection has gone: the
// player notices at its next look at the connection, and tears down.
constexpr milliseconds kEndsAfterLoss{5000};

// Runs `command` with DISPLAY set to `display`; its exit status.
int RunOn(const std::string& display, const std::vector<std::string>& command) {
  ChildOptions options;
  options.argv = command;
  options.env["DISPLAY"] = display;
  options.limit = milliseconds(10000);
  return RunChild(options).status;
}

// The ways a window's connection goes away under the player.
enum class Loss {
  kWindowDestroyed,   // another client destroys the window
  kClientKilled,      // the server closes the connection that made it
  kServerGone,        // the X server itself dies
};

const char* Name(Loss loss) {
  switch (loss) {
    case Loss::kWindowDestroyed: return "window destroyed";
    case Loss::kClientKilled: return "client killed";
    case Loss::kServerGone: return "server gone";
  }
  return "?";
}

void Inflict(Loss loss, PrivateXServer& server, const std::string& window) {
  switch (loss) {
    case Loss::kWindowDestroyed:
      RunOn(server.display(), {"xdotool", "windowclose", window});
      break;
    case Loss::kClientKilled:
      RunOn(server.display(), {"xdotool", "windowkill", window});
      break;
    case Loss::kServerGone:
      server.Kill();
      break;
  }
}

// A run whose window, or its connection, is taken away once it has shown
// for `after`; the result, and how long the run went on after the loss.
struct LossRun {
  PlayerRun run;
  bool inflicted = false;
  milliseconds after_loss{0};
};

LossRun PlayAndLose(const std::string& arg, const char* window_name, Loss loss, milliseconds after) {
  LossRun lost;
  PrivateXServer server;
  if (server.display().empty()) return lost;
  milliseconds shown{-1}, at{0};
  Play play = {{arg}, {{"DISPLAY", server.display()}}};
  play.limit = milliseconds(30000);
  play.close_dialogs = false;
  play.tick = [&](int, milliseconds elapsed) {
    if (lost.inflicted) return;
    std::vector<std::string> windows = FindWindows(server.display(), window_name);
    if (windows.empty()) return;
    if (shown.count() < 0) shown = elapsed;
    if (elapsed - shown < after) return;
    Inflict(loss, server, windows.front());
    lost.inflicted = true;
    at = elapsed;
  };
  lost.run = RunPlayer(Screen::kX, play);
  lost.after_loss = lost.run.result.took - at;
  return lost;
}

// However the video window or its connection goes, the run ends as when
// the user closes the window: at once, with status 0 and nothing said.
TEST(LostConnections, TheVideoWindowGoneEndsTheRunAsClosingItDoes) {
  for (Loss loss : {Loss::kWindowDestroyed, Loss::kClientKilled, Loss::kServerGone}) {
    // shown a while, so that the clip is playing, not being opened
    LossRun lost = PlayAndLose(TestClips().long_movie, kVideoWindowName, loss, Prompt(milliseconds(1000)));
    if (!lost.inflicted && lost.run.result.took.count() == 0) GTEST_SKIP() << "Xvfb cannot start";
    const ChildResult& result = lost.run.result;
    EXPECT_TRUE(lost.inflicted) << Name(loss);
    EXPECT_FALSE(result.timed_out) << Name(loss);
    EXPECT_EQ(result.status, 0) << Name(loss) << "\n" << result.err;
    EXPECT_EQ(result.err, FileLine(TestClips().long_movie)) << Name(loss);
    EXPECT_LT(lost.after_loss, Prompt(kEndsAfterLoss)) << Name(loss) << ": the clip lasts 60 s";
  }
}

// A dialog whose connection goes returns, and the run ends as it does
// after that dialog: 0 after a file that cannot be played, -1 after a path
// that cannot be converted.
TEST(LostConnections, ADialogsConnectionGoneEndsTheDialog) {
  const struct {
    std::string arg;
    int status;
  } cases[] = {
      {TestClips().folder + "/missing.ogg", 0},
      {"\xff.ogg", 255},  // not UTF-8
  };
  for (const auto& c : cases) {
    for (Loss loss : {Loss::kClientKilled, Loss::kServerGone}) {
      LossRun lost = PlayAndLose(c.arg, "error message", loss, milliseconds(0));
      if (!lost.inflicted && lost.run.result.took.count() == 0) GTEST_SKIP() << "Xvfb cannot start";
      const ChildResult& result = lost.run.result;
      EXPECT_TRUE(lost.inflicted) << c.arg << ", " << Name(loss);
      EXPECT_FALSE(result.timed_out) << c.arg << ", " << Name(loss);
      EXPECT_EQ(result.status, c.status) << c.arg << ", " << Name(loss) << "\n" << result.err;
      EXPECT_LT(lost.after_loss, Prompt(kEndsAfterLoss)) << c.arg << ", " << Name(loss);
    }
  }
}

}  // namespace
