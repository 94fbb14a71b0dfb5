// Runs a program as a child process, with every wait bounded, and watches
// the X display it was given for the windows it opens. The tests' small
// library under the harness and the dialog tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// `bound` times TOLVENIK_TIME_SCALE (1, or more for a build that runs
// slower, as the sanitized one does), and times the tasks running now per
// processor this process may use when that is above 1 (at most 4). Every wait in
// the tests goes through it, so that one number stretches them all.
std::chrono::milliseconds Bound(std::chrono::milliseconds bound);

// A folder of this test process's own for the files it makes, removed with
// all it holds when the process exits. Under CTest it is made in
// TOLVENIK_TEST_TMP, a folder of the build tree that a cleanup test empties
// even after a test was killed; elsewhere in TMPDIR or /tmp.
const std::string& TestFolder();

// The whole of the file at `path`, byte for byte; "" when it cannot be read.
std::string ReadAll(const std::string& path);

struct ChildResult {
  int status = -1;  // exit status; 128 + signal when killed by one
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // set; an empty value unsets
  std::string cwd;
  std::chrono::milliseconds limit{30000};  // already scaled
  // Called every 50 ms while the child runs, with its pid.
  std::function<void(int pid)> tick;
};

// Starts the child with the test's environment changed by `env`, stdin
// from /dev/null; kills it and its own children when `limit` passes.
ChildResult RunChild(const ChildOptions& options);

// The test's environment with `changes` made (an empty value unsets), as
// NAME=VALUE entries.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

// A server run in the background for a test: its stdin from /dev/null,
// its output into `log` (or /dev/null), `pass_fd` as its descriptor 3,
// and sent `death_signal` when the thread that started it ends.
struct ServerOptions {
  std::vector<std::string> argv = {};
  std::vector<std::string> env = {};  // the whole environment; empty: the test's own
  std::string log = {};
  int pass_fd = -1;
  int uid = -1;  // run as this user, from the start, when 0 or more
  int death_signal = SIGTERM;
};

// Starts the server and returns its pid, or -1 when it cannot be started.
// Everything the child needs is made before the fork, so that a parent
// with threads running can start it safely.
int StartServer(const ServerOptions& options);

// Whether a Unix socket at `path` takes a connection now.
bool SocketAccepts(const std::string& path);

// An Xvfb of its own, started by the constructor and stopped by the
// destructor; display() is "" when it cannot start. The server ends with
// the thread that started it, should the test process die first, and
// leaves no socket behind. Under CTest each server is also written down in
// TOLVENIK_TEST_TMP, so that the cleanup test can end one that outlived a
// killed test and remove its socket and lock.
class PrivateXServer {
 public:
  // `screen` as Xvfb takes it: WIDTHxHEIGHTxDEPTH.
  explicit PrivateXServer(const std::string& screen = "1280x1024x24");
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  // Takes the server away at once, as a crash would, then removes what a
  // crashed server leaves in /tmp.
  void Kill();
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string number_;
  std::string display_;
};

// A private X server shared by the tests of one process: started on first
// use, which must be on the test's main thread, and stopped at exit.
// Returns its display name, or "" when it cannot be started.
std::string TestDisplay();

// Ends the X servers written down in `folder` (TOLVENIK_TEST_TMP) that are
// still running, and removes their sockets and locks; for the cleanup test.
void EndRecordedXServers(const std::string& folder);

// The windows on `display` whose name is exactly `name`, of process `pid`
// (its _NET_WM_PID) or, when it is 0, of any. Read through Xlib, so that a
// test can look every few milliseconds.
std::vector<std::string> FindWindows(const std::string& display, const std::string& name, int pid = 0);

// The player's video windows on `display` that process `pid` shows, or any
// process when it is 0.
std::vector<std::string> FindVideoWindows(const std::string& display, int pid = 0);

// Focuses the window and presses `key` (an X key name), as a user would.
void PressKey(const std::string& display, const std::string& window, const std::string& key);
inline void PressReturn(const std::string& display, const std::string& window) { PressKey(display, window, "Return"); }

// Asks the window to close, as a window manager's close box does.
void RequestClose(const std::string& display, const std::string& window);
