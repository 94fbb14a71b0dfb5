// What the user asks of the movie, and the keys that ask it: one table for
// the windows of every display and the terminal.
#pragma once

#include <vector>

// What the user asks of the movie, from the window's keys (or the
// desktop's media controls).
enum class Command {
  kClose,             // the window or its connection gone, too
  kToggleFullScreen,  // the window's own: the graph never gets it
  kTogglePause,
  kSeekBack,  // 5 s
  kSeekForward,
  kSeekBackLong,  // a minute
  kSeekForwardLong,
  kVolumeUp,
  kVolumeDown,
  kToggleMute,
  kNextAudio,      // the next sound track
  kNextSubtitles,  // the next subtitle track, then none
  kToggleSubtitles,
  kShowPosition,
};

// What a key asks for, when it asks for anything. `keysym` is the key
// unshifted and `typed` what it types with the modifiers held, both as X
// and xkbcommon number them: a letter is known by its key whatever the
// Shift, and `#` by what it types, wherever a layout puts it.
bool CommandForKey(unsigned keysym, unsigned typed, bool shift, Command& command);

// The player's keys as README and the manual page list them, a row for each
// command, in the keys' table's order: the keys, README's way ("Up, `0`"),
// and what they do.
struct KeyHelp {
  const char* keys;
  const char* does;
};
std::vector<KeyHelp> KeysHelp();
