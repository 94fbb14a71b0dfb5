// The desktop's idle (its screen saver, blanking and locking) held off
// while a movie plays, through the org.freedesktop.ScreenSaver service that
// desktops keep on the session bus.
#pragma once

#include <gio/gio.h>

class ScreenSaver {
 public:
  // Asks the desktop through `bus` (a reference of its own is taken); with
  // a null bus every call does nothing.
  explicit ScreenSaver(GDBusConnection* bus);
  // Gives back the hold when it is still taken.
  ~ScreenSaver();
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  // Takes one hold on the desktop's idle, or gives it back; again the same
  // does nothing. Each call waits a bounded time for the desktop. Where the
  // bus has no such service nothing is held; a service that did not answer
  // in time is not asked to hold again.
  void Hold(bool hold);

 private:
  GDBusConnection* bus_;
  bool held_ = false;
  bool answering_ = true;
  guint32 cookie_ = 0;
  const char* path_ = nullptr;  // where the service that holds it answered
};
