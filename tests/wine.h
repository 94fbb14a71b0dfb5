// Runs the Windows build of the player under Wine, in a prefix of its own
// that the tests make once per process and take down at exit.
#pragma once

#include <map>
#include <string>
#include <vector>

// The Windows player named by TOLVENIK_WINDOWS_PLAYER, or "" when the tests
// are to run the native one.
std::string WindowsPlayer();

// The environment that runs programs in the tests' prefix: made on first
// use, with a virtual desktop so that windows close at once without a
// window manager. Empty when the prefix cannot be made.
const std::map<std::string, std::string>& TestWinePrefix();

// The command that starts a Windows program under Wine.
std::vector<std::string> WineCommand(const std::string& program);

// What a Windows program wrote to stderr, taken apart from Wine's own
// messages in the same stream.
struct WineErrors {
  std::string program;               // with its "\r\n" line ends
  std::vector<std::string> dialogs;  // texts of the message boxes shown
};
WineErrors SplitWineErrors(const std::string& err);
