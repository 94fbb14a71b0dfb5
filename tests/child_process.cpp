#include "tests/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Xvfb writes its display number as soon as it listens; a loaded machine
// has been seen to take a few seconds.
constexpr milliseconds kXServerStart{10000};
// An xdotool call answers at once; this only keeps a hung one from
// holding the test.
constexpr milliseconds kXdotool{10000};

class Folder {
 public:
  Folder() {
    const char* root = getenv("TOLVENIK_TEST_TMP");
    const char* tmp = getenv("TMPDIR");
    std::string parent = root && *root ? root : tmp && *tmp ? tmp : "/tmp";
    std::error_code ignored;
    fs::create_directories(parent, ignored);
    std::string pattern = parent + "/tolvenik-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Folder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Drain(int fd, std::string& into) {
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, got);
}

std::string Capture(const std::vector<std::string>& argv, const std::string& display) {
  ChildOptions options;
  options.argv = argv;
  options.env["DISPLAY"] = display;
  options.limit = Bound(kXdotool);
  return RunChild(options).out;
}

// Where servers are written down, or "" outside CTest.
fs::path Records() {
  const char* root = getenv("TOLVENIK_TEST_TMP");
  return root && *root ? fs::path(root) / "x-servers" : fs::path();
}

// What a server killed without warning leaves: its socket, and its lock
// when the lock is still its own (a later server may have the number now).
void RemoveLeftovers(const std::string& number, int pid) {
  std::string lock = "/tmp/.X" + number + "-lock";
  std::string held = ReadAll(lock);
  if (!held.empty() && std::atoi(held.c_str()) != pid) return;
  std::error_code ignored;
  fs::remove("/tmp/.X11-unix/X" + number, ignored);
  fs::remove(lock, ignored);
}

// On a machine whose cores are all busy with other work (CI runs the three
// trees' tests side by side, each test with players and servers of its
// own), everything a test waits for takes longer in proportion to the
// load. The tasks running as the wait starts (the fourth field of
// /proc/loadavg, "running/all", less this one), per processor this process
// may use, stretch every bound, up to kMostBusy times, so that a hang
// still ends the test. Not the load averages: the one-minute one lags a
// burst of tests starting together by a minute.
constexpr double kMostBusy = 4;

double Busy() {
  std::ifstream loadavg("/proc/loadavg");
  double averages[3];
  long running = 0;
  loadavg >> averages[0] >> averages[1] >> averages[2] >> running;
  cpu_set_t usable;
  if (!loadavg || sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  return std::clamp(double(running - 1) / std::max(CPU_COUNT(&usable), 1), 1.0, kMostBusy);
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

milliseconds Bound(milliseconds bound) {
  const char* scale = getenv("TOLVENIK_TIME_SCALE");
  long times = scale ? std::strtol(scale, nullptr, 10) : 1;
  return std::chrono::duration_cast<milliseconds>(bound * std::max(times, 1L) * Busy());
}

const std::string& TestFolder() {
  static const Folder folder;
  return folder.path();
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string var = *entry;
    if (!changes.count(var.substr(0, var.find('=')))) env.push_back(var);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) env.push_back(name + "=" + value);
  return env;
}

namespace {

// What execvpe takes; the strings must outlive it.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int StartServer(const ServerOptions& options) {
  std::vector<std::string> env = options.env.empty() ? EnvironmentWith({}) : options.env;
  std::vector<char*> args = Pointers(options.argv), vars = Pointers(env);
  const char* log = options.log.empty() ? "/dev/null" : options.log.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  int null = open("/dev/null", O_RDWR);
  int out = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(out >= 0 ? out : null, 2);
  if (options.pass_fd >= 0) dup2(options.pass_fd, 3);
  if (options.uid >= 0) {
    passwd* user = getpwuid(options.uid);
    if (!user || setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) _exit(126);
  }
  // after the change of user, which clears it
  prctl(PR_SET_PDEATHSIG, options.death_signal);
  if (getppid() != parent) _exit(1);
  execvpe(args[0], args.data(), vars.data());
  _exit(127);
}

ChildResult RunChild(const ChildOptions& options) {
  ChildResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  // made before the fork: the parent may have threads, one of which could
  // hold the allocator's lock in the child
  std::vector<std::string> env = EnvironmentWith(options.env);
  std::vector<char*> args = Pointers(options.argv), vars = Pointers(env);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setpgid(0, 0);  // so that a timeout takes the child's own children too
    execvpe(args[0], args.data(), vars.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    poll(fds, 2, 50);
    Drain(out[0], result.out);
    Drain(err[0], result.err);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - start > options.limit) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (options.tick) options.tick(pid);
  }
  result.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  Drain(out[0], result.out);
  Drain(err[0], result.err);
  close(out[0]);
  close(err[0]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool SocketAccepts(const std::string& path) {
  sockaddr_un address = {};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

PrivateXServer::PrivateXServer(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // SIGTERM, not SIGKILL: on it the server removes its socket and lock
  pid_ = StartServer(
      {.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, .pass_fd = fds[1]});
  close(fds[1]);
  pollfd ready = {fds[0], POLLIN, 0};
  std::string number;
  while (poll(&ready, 1, static_cast<int>(Bound(kXServerStart).count())) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return;
  number_ = number;
  display_ = ":" + number;
  fs::path records = Records();
  if (records.empty()) return;
  std::error_code ignored;
  fs::create_directories(records, ignored);
  std::ofstream(records / number_) << pid_ << "\n";
}

PrivateXServer::~PrivateXServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  if (!number_.empty() && !Records().empty()) fs::remove(Records() / number_, ignored);
}

void PrivateXServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  if (!number_.empty()) RemoveLeftovers(number_, pid_);
  std::error_code ignored;
  if (!number_.empty() && !Records().empty()) fs::remove(Records() / number_, ignored);
  pid_ = -1;
}

std::string TestDisplay() {
  static const PrivateXServer server;
  return server.display();
}

void EndRecordedXServers(const std::string& folder) {
  std::error_code error;
  for (const auto& record : fs::directory_iterator(fs::path(folder) / "x-servers", error)) {
    std::string number = record.path().filename().string();
    int pid = std::atoi(ReadAll(record.path()).c_str());
    // the pid is the server's only while it still runs Xvfb
    std::string command = ReadAll("/proc/" + std::to_string(pid) + "/comm");
    if (pid > 0 && command == "Xvfb\n") {
      kill(pid, SIGKILL);
      for (int tries = 0; tries < 100 && kill(pid, 0) == 0; ++tries) usleep(10000);
    }
    RemoveLeftovers(number, pid);
    fs::remove(record.path(), error);
  }
}

namespace {

// What the finders read of each window.
struct XWindowFacts {
  Window id;
  bool viewable;
  std::string name;      // _NET_WM_NAME, else WM_NAME
  std::string instance;  // WM_CLASS's first half
  long pid;              // _NET_WM_PID; 0 without
};

std::string TextProperty(Display* x, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(x, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &left, &data) ==
          Success &&
      data && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

long PidOf(Display* x, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  Atom property = XInternAtom(x, "_NET_WM_PID", False);
  if (XGetWindowProperty(x, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
          Success &&
      data && format == 32 && count == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// Every window below `window`, in the order of the tree, as xdotool walks it.
void Collect(Display* x, Window window, std::vector<XWindowFacts>& found) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    Window child = children[i];
    XWindowAttributes attributes = {};
    XWindowFacts facts = {child, XGetWindowAttributes(x, child, &attributes) && attributes.map_state == IsViewable,
                          TextProperty(x, child, XInternAtom(x, "_NET_WM_NAME", False)), "", PidOf(x, child)};
    if (facts.name.empty()) facts.name = TextProperty(x, child, XA_WM_NAME);
    XClassHint hint = {};
    if (XGetClassHint(x, child, &hint)) {
      if (hint.res_name) facts.instance = hint.res_name;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    found.push_back(facts);
    Collect(x, child, found);
  }
  if (children) XFree(children);
}

// The windows on `display` now; none when it cannot be opened. A window
// may go while it is read: the errors that brings are ignored, and the
// handler, which is the process's, is given back after.
std::vector<XWindowFacts> WindowsOn(const std::string& display) {
  static std::mutex handler;
  std::vector<XWindowFacts> found;
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return found;
  std::lock_guard<std::mutex> lock(handler);
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Collect(x, DefaultRootWindow(x), found);
  XSync(x, False);
  XSetErrorHandler(before);
  XCloseDisplay(x);
  return found;
}

}  // namespace

std::vector<std::string> FindWindows(const std::string& display, const std::string& name, int pid) {
  std::vector<std::string> windows;
  for (const XWindowFacts& window : WindowsOn(display))
    if (window.name == name && (pid == 0 || window.pid == pid)) windows.push_back(std::to_string(window.id));
  return windows;
}

// The video window's instance name; the dialogs have another.
std::vector<std::string> FindVideoWindows(const std::string& display, int pid) {
  std::vector<std::string> windows;
  for (const XWindowFacts& window : WindowsOn(display))
    if (window.viewable && window.instance == "tolvenik" && (pid == 0 || window.pid == pid))
      windows.push_back(std::to_string(window.id));
  return windows;
}

void PressKey(const std::string& display, const std::string& window, const std::string& key) {
  // a key sent to the window itself is synthetic, and GTK ignores those
  Capture({"xdotool", "windowfocus", "--sync", window, "key", key}, display);
}

void RequestClose(const std::string& display, const std::string& window) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::strtoul(window.c_str(), nullptr, 10);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(x, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  // the window may have gone since it was found; Xlib's own handler for
  // that error would end the test
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  XSync(x, False);
  XSetErrorHandler(before);
  XCloseDisplay(x);
}
