/*
 * Looks up key presses in one constant table and hands out the help texts kept beside them.
 * CommandForKey walks the rows from the top and stops at the first that fits, while KeysHelp
 * copies the two texts of every row in the same order. Neither changes any state, so they can be
 * called in any order.
 */
#include "linux/graph/commands.h"

#include <X11/keysym.h>

// The keys other players answer, with the same meanings, so that a user's
// hands need learn nothing new. README's and the manual page's lists are
// this table's.
namespace {

enum class Shift { kAny, kUp, kDown };

struct Key {
  unsigned keysyms[2];  // 0 for none
  bool typed;           // matched against what the key types, not the key itself
  Shift shift;
  Command command;
  const char* keys;  // as README names them
  const char* does;
};

// The two rows for Left, and the two for Right, need opposite Shift states, so their order does
// not matter; a kAny row placed above them with the same key would hide both.
constexpr Key kKeys[] = {
    {{XK_Escape, XK_q}, false, Shift::kAny, Command::kClose, "Escape, `q`, the close box", "end playback"},
    {{XK_f}, false, Shift::kAny, Command::kToggleFullScreen, "`f`, a double click", "full screen, and back"},
    {{XK_space}, false, Shift::kAny, Command::kTogglePause, "space", "pause, and play on"},
    {{XK_Left}, false, Shift::kUp, Command::kSeekBack, "Left", "seek 5 s back"},
    {{XK_Right}, false, Shift::kUp, Command::kSeekForward, "Right", "seek 5 s forward; past the end, playback ends"},
    {{XK_Left}, false, Shift::kDown, Command::kSeekBackLong, "Shift+Left", "seek a minute back"},
    {{XK_Right},
     false,
     Shift::kDown,
     Command::kSeekForwardLong,
     "Shift+Right",
     "seek a minute forward; past the end, playback ends"},
    {{XK_Up, XK_0}, false, Shift::kAny, Command::kVolumeUp, "Up, `0`", "the volume up by 5 %, never above 100 %"},
    {{XK_Down, XK_9}, false, Shift::kAny, Command::kVolumeDown, "Down, `9`", "the volume down by 5 %"},
    {{XK_m}, false, Shift::kAny, Command::kToggleMute, "`m`", "mute, and unmute"},
    {{XK_numbersign}, true, Shift::kAny, Command::kNextAudio, "`#`", "the next sound track; after the last, the first"},
    {{XK_j},
     false,
     Shift::kAny,
     Command::kNextSubtitles,
     "`j`",
     "the next subtitle track; after the last, none, then the first again"},
    {{XK_v}, false, Shift::kAny, Command::kToggleSubtitles, "`v`", "hide the subtitles, and show them"},
    {{XK_o}, false, Shift::kAny, Command::kShowPosition, "`o`", "show the position and the length"},
};

}  // namespace

// When no row fits, `command` is left as the caller set it.
bool CommandForKey(unsigned keysym, unsigned typed, bool shift, Command& command) {
  for (const Key& key : kKeys) {
    unsigned pressed = key.typed ? typed : keysym;
    // An empty second place is tested for first, so that a `pressed` of 0 does not match it.
    if (pressed != key.keysyms[0] && (key.keysyms[1] == 0 || pressed != key.keysyms[1])) continue;
    // Shift+Left skips the kUp row here and goes on to the kDown one, giving kSeekBackLong.
    if ((key.shift == Shift::kUp && shift) || (key.shift == Shift::kDown && !shift)) continue;
    command = key.command;
    return true;
  }
  return false;
}

std::vector<KeyHelp> KeysHelp() {
  std::vector<KeyHelp> help;
  for (const Key& key : kKeys) help.push_back({key.keys, key.does});
  return help;
}
