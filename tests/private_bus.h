// A session bus of the test's own and the desktop services the tests
// stand in for on it, each ended with the object, and with the test should
// the test die first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

// A program the test runs beside itself. `ready_fd`, when not -1, is the
// write end of a pipe that the program is given as descriptor 3.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, int ready_fd = -1);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  int pid_ = -1;
};

// A dbus-daemon of the test's own, its socket at `socket`; address() is ""
// when it does not start.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& socket);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Background> daemon_;
  std::string address_;
};

// A call to the bus itself; null when it fails.
GVariant* CallBus(GDBusConnection* bus, const char* method, GVariant* parameters);

// "" when the name has no owner.
std::string Owner(GDBusConnection* bus, const std::string& name);

// Whether the name has an owner within a bound.
bool WaitForOwner(GDBusConnection* bus, const std::string& name);

// A desktop's screen saver service (tests/stand_in_screensaver.py) on
// `bus`, serving at `path`, answering or, in the mode "silent", not; it
// writes each call it takes into `folder`.
class StandInScreenSaver {
 public:
  StandInScreenSaver(GDBusConnection* bus, const std::string& path, const std::string& mode, const std::string& folder);
  bool running() const { return running_; }
  // The calls taken so far, a line each.
  std::string calls() const;

 private:
  std::string log_;
  std::unique_ptr<Background> service_;
  bool running_ = false;
};
