#include "linux/video_window.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

// Every key the windows answer, and a few they must leave alone: f is the
// window's own, and Shift changes only how far the arrows seek.
TEST(CommandForKey, EachKeyAsksForWhatOtherPlayersDo) {
  const struct {
    unsigned keysym;
    bool shift;
    bool asks;
    Command command;
  } cases[] = {
      {XK_Escape, false, true, Command::kClose},
      {XK_q, false, true, Command::kClose},
      {XK_space, false, true, Command::kTogglePause},
      {XK_space, true, true, Command::kTogglePause},
      {XK_Left, false, true, Command::kSeekBack},
      {XK_Right, false, true, Command::kSeekForward},
      {XK_Left, true, true, Command::kSeekBackLong},
      {XK_Right, true, true, Command::kSeekForwardLong},
      {XK_Up, false, true, Command::kVolumeUp},
      {XK_0, false, true, Command::kVolumeUp},
      {XK_Down, false, true, Command::kVolumeDown},
      {XK_9, false, true, Command::kVolumeDown},
      {XK_m, false, true, Command::kToggleMute},
      {XK_f, false, false, {}},
      {XK_Return, false, false, {}},
      {XK_a, true, false, {}},
  };
  for (const auto& c : cases) {
    Command command = Command::kClose;
    EXPECT_EQ(CommandForKey(c.keysym, c.shift, command), c.asks) << std::hex << c.keysym;
    if (c.asks) {
      EXPECT_EQ(command, c.command) << std::hex << c.keysym << (c.shift ? " with Shift" : "");
    }
  }
}

}  // namespace
