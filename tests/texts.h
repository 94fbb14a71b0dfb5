// What the player shows, as the tests compare it: each text once.
#pragma once

#include <string>

// "DirectShow で 動画再生プログラムの実験 Ver.1.00 by Vomu.\n" in Shift_JIS.
inline constexpr char kBanner[] =
    "DirectShow \x82\xc5 \x93\xae\x89\xe6\x8d\xc4\x90\xb6\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80"
    "\x82\xcc\x8e\xc0\x8c\xb1 Ver.1.00 by Vomu.\n";
inline const std::string kUsage = std::string(kBanner) + "Usage: Tolvenik [Movie file]\n";
// The caption of every dialog, and the title of Wine's video window.
inline constexpr char kDialogTitle[] = "error message";
inline constexpr char kWineVideoWindowTitle[] = "ActiveMovie Window";
// How a dialog reads on stderr where there is no display.
inline constexpr char kDialogOnStderr[] = "error message: ";

// A dialog's text that names a file, a line as stderr shows it: the layer
// names the file only when the words fit in the 160 bytes its caller gives
// (the terminator among them), and says the same reason without it else.
// Where the tests' files lie decides which.
inline std::string NamedIfItFits(const std::string& named, const std::string& unnamed) {
  return (named.size() < 160 ? named : unnamed) + "\n";
}

// The video window's title for a movie the desktop calls `name`.
inline std::string VideoWindowTitle(const std::string& name) { return name + " - Tolvenik"; }

// What the player writes to stderr before it plays `arg`.
inline std::string FileLine(const std::string& arg) { return kBanner + ("file:" + arg + ".\n"); }
