// The Windows build of the player under Wine: the prefix it runs in, its
// command line, and every way in which Wine answers otherwise than Windows,
// explained here and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The Windows player the tests were built with (TOLVENIK_WINDOWS_PLAYER),
// or "" when there is none.
std::string WindowsPlayer();

// Makes a prefix in `folder`, with a virtual desktop so that windows close
// at once without a window manager. Returns what failed; "" when made.
std::string MakeWinePrefix(const std::string& folder);

// Ends the Wine server of the prefix in `folder`, and waits until it is gone.
void EndWineServer(const std::string& folder);

// The environment that runs programs in the tests' prefix: the one in
// TOLVENIK_WINE_PREFIX, made by the Wine setup test, or else one made on
// first use in the process's own folder. Its server is ended when the
// process exits, so that the next process's desktop opens on that
// process's own display. Empty when the prefix cannot be made.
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

// Windows's C runtime writes stderr in text mode: `text` with "\r\n" ends.
std::string Crlf(const std::string& text);

// The text Wine shows in the dialog for `code`, where Windows would show
// its own message for it.
std::string WineText(uint32_t code);

// Codes the tests name.
constexpr uint32_t kFileNotFound = 0x80070002;       // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr uint32_t kPathNotFound = 0x80070003;       // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
constexpr uint32_t kUnsupportedStream = 0x80040265;  // VFW_E_UNSUPPORTED_STREAM
constexpr uint32_t kCannotRender = 0x80040218;       // VFW_E_CANNOT_RENDER
constexpr uint32_t kInsufficientBuffer = 122;        // ERROR_INSUFFICIENT_BUFFER

// Wine's video window only hides when closed: the EC_USERABORT it sends
// does not end WaitForCompletion, so the run goes on to the clip's end.
constexpr bool kWineEndsOnUserAbort = false;

// Wine's GStreamer splitter now and then crashes the process on a host
// thread (SIGSEGV, not a Windows exception) while a graph that has played
// is torn down; such a run is made again, this many times in all at most.
constexpr int kWineAttempts = 6;
