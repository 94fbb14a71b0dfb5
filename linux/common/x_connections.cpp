#include "linux/common/x_connections.h"

#include <dlfcn.h>

#include <X11/Xlib.h>

namespace {

int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Xlib's own handler, and GTK's, end the process here; returning lets Xlib
// call the connection's exit handler instead.
int IgnoreIoError(Display*) { return 0; }

void CarryOn(Display* display, void*) { ReleaseLostConnection(display); }

}  // namespace

// Measured with libX11 1.8.4, whose _XIOError takes the lock.
void ReleaseLostConnection(Display* display) { XUnlockDisplay(display); }

void SurviveXConnectionLoss() { XSetIOErrorHandler(IgnoreIoError); }

// Xlib reads a connection's exit handler before it calls the process's IO
// error handler, so that handler cannot save a connection by giving it one
// (measured with libX11 1.8.4): each connection needs its own before it is
// lost. The video sinks and GTK open theirs with XOpenDisplay, and find
// this one, which the executable exports (see CMakeLists.txt), before
// Xlib's.
extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  static const bool surviving = (XSetErrorHandler(IgnoreError), SurviveXConnectionLoss(), true);
  (void)surviving;
  Display* display = real ? real(name) : nullptr;
  if (display) XSetIOErrorExitHandler(display, CarryOn, nullptr);
  return display;
}
