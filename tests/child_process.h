// Runs a program as a child process, with every wait bounded, and watches
// the X display it was given for the windows it opens.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ChildResult {
  int status = -1;       // exit status; 128 + signal when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // set; an empty value unsets
  std::string cwd;
  std::chrono::milliseconds limit{30000};
  // Called every 50 ms while the child runs, with its pid.
  std::function<void(int pid)> tick;
};

// Starts the child with the test's environment changed by `env`, stdin
// from /dev/null; kills it when `limit` passes.
ChildResult RunChild(const ChildOptions& options);

// An Xvfb of its own, started by the constructor and stopped by the
// destructor; display() is "" when it cannot start.
class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  // Takes the server away at once, as a crash would.
  void Kill();
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// A private X server shared by the tests: started on first use, stopped at
// exit. Returns its display name, or "" when it cannot be started.
std::string TestDisplay();

// The windows on `display` whose name is exactly `name`.
std::vector<std::string> FindWindows(const std::string& display, const std::string& name);

// Focuses the window and presses `key` (an X key name), as a user would.
void PressKey(const std::string& display, const std::string& window, const std::string& key);
inline void PressReturn(const std::string& display, const std::string& window) {
  PressKey(display, window, "Return");
}

// Asks the window to close, as a window manager's close box does.
void RequestClose(const std::string& display, const std::string& window);
