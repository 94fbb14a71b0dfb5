#include "linux/video_window.h"

#include <X11/keysym.h>

// The keys other players answer, with the same meanings, so that a user's
// hands need learn nothing new.
bool CommandForKey(unsigned keysym, bool shift, Command& command) {
  switch (keysym) {
    case XK_Escape:
    case XK_q:
      command = Command::kClose;
      return true;
    case XK_space:
      command = Command::kTogglePause;
      return true;
    case XK_Left:
      command = shift ? Command::kSeekBackLong : Command::kSeekBack;
      return true;
    case XK_Right:
      command = shift ? Command::kSeekForwardLong : Command::kSeekForward;
      return true;
    case XK_Up:
    case XK_0:
      command = Command::kVolumeUp;
      return true;
    case XK_Down:
    case XK_9:
      command = Command::kVolumeDown;
      return true;
    case XK_m:
      command = Command::kToggleMute;
      return true;
  }
  return false;
}
