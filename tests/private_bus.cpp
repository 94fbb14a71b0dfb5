/*
 * Runs helper programs beside a test and waits until they can be used. A PrivateBus starts its
 * daemon and learns the address through a pipe; a connection to that bus then lets a
 * StandInScreenSaver start and be found by its name. Both own their process through a Background,
 * whose destructor ends it.
 */
#include "tests/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/child_process.h"

namespace {

using std::chrono::milliseconds;

// A daemon or the stand-in service is on the bus within a second; a loaded
// machine has been seen to take a few.
constexpr milliseconds kStart{10000};

}  // namespace

Background::Background(const std::vector<std::string>& argv, int ready_fd)
    : pid_(StartServer({.argv = argv, .pass_fd = ready_fd})) {}

Background::~Background() {
  // kill() takes 0 or -1 to mean a whole group of processes, so a failed start must stop here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the child, so that none is left as a zombie and it has ended before the destructor
  // returns.
  waitpid(pid_, nullptr, 0);
}

PrivateBus::PrivateBus(const std::string& socket) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  daemon_ = std::make_unique<Background>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                  "--address=unix:path=" + socket, "--print-address=3"},
                                         fds[1]);
  // With this copy of the write end closed, the read below meets end of file if the daemon exits
  // without printing an address.
  close(fds[1]);
  pollfd ready = {fds[0], POLLIN, 0};
  std::string line;
  // The bound applies to each wait for a byte, not to the line as a whole.
  while (poll(&ready, 1, int(Bound(kStart).count())) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(fds[0]);
  address_ = line;
}

GVariant* CallBus(GDBusConnection* bus, const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// "" when the name has no owner.
std::string Owner(GDBusConnection* bus, const std::string& name) {
  g_autoptr(GVariant) reply = CallBus(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()));
  if (!reply) return {};
  const gchar* owner = nullptr;
  // "&s" lends a pointer into `reply`; the returned string copies it before `reply` is released.
  g_variant_get(reply, "(&s)", &owner);
  return owner;
}

bool WaitForOwner(GDBusConnection* bus, const std::string& name) {
  auto end = std::chrono::steady_clock::now() + Bound(kStart);
  while (Owner(bus, name).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

StandInScreenSaver::StandInScreenSaver(GDBusConnection* bus, const std::string& path, const std::string& mode,
                                       const std::string& folder)
    : log_(folder + "/calls") {
  // Creates the log empty, so it exists before the service has taken a call.
  std::ofstream{log_};
  // Debian's interpreter, which has its D-Bus module; one earlier on PATH
  // may not
  service_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/python3", TOLVENIK_STAND_IN_SCREENSAVER, path, log_, mode});
  running_ = WaitForOwner(bus, "org.freedesktop.ScreenSaver");
}

std::string StandInScreenSaver::calls() const {
  std::ifstream in(log_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
