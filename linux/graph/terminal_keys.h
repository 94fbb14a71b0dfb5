// The keys typed in the terminal the player was started from, read as the
// video window's are (its `CommandForKey` table), so that a sound file,
// which opens no window, can be paused, sought and stopped too.
//
// The terminal is taken only while stdin is the process's controlling
// terminal and the process is in its foreground process group: echo and
// line editing off, signals from the keyboard (Ctrl-C, Ctrl-Z) kept. Its
// own modes are put back exactly whenever the player lets it go: at the
// end, on SIGINT, SIGQUIT, SIGTERM and SIGHUP (which then end the process
// as they would have), and before it stops on Ctrl-Z; on SIGCONT it is
// taken again when the player is then in the foreground. In the
// background the terminal is neither read nor changed.
#pragma once

#include <memory>
#include <vector>

#include "linux/graph/commands.h"

class TerminalKeys {
 public:
  // Null when stdin is not the controlling terminal, or its modes cannot
  // be read, or another TerminalKeys holds it: then nothing is changed.
  static std::unique_ptr<TerminalKeys> Open();
  // Puts the terminal's modes back, and the signals' handling as it was.
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Readable when keys are waiting to be read; never while the terminal
  // is not the player's.
  int fd() const { return watch_; }

  // Reads the keys that are waiting, when the terminal is the player's,
  // and appends what they ask for to `commands`, in order.
  void TakeEvents(std::vector<Command>& commands);

 private:
  TerminalKeys(int terminal, int watch) : terminal_(terminal), watch_(watch) {}

  int terminal_;           // a description of the terminal's own, not blocking
  int watch_;              // an epoll set that holds terminal_ while it is ours
  bool watching_ = false;  // whether it holds it now
  bool hung_up_ = false;   // the terminal is gone: it is no longer watched
};
