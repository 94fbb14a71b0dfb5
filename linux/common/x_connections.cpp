#include "linux/common/x_connections.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace {

// Set to 1, each protocol error that is ignored is written on stderr.
constexpr const char* kDebugVariable = "TOLVENIK_DEBUG_X";

// Xlib has called the protocol error handler with the error's event and
// ignored what it returns since X11R4, and libX11 1.8 keeps that contract:
// ignoring an error is safe with any libX11 the program may be loaded
// with. Only the request that failed is lost; each caller checks what its
// request gave. The handler makes no request of its own, which Xlib does
// not allow here.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

int IgnoreErrorSaying(Display*, XErrorEvent* error) {
  fprintf(stderr, "%s: X error %d, request %d.%d, resource 0x%lx, serial %lu ignored\n", kDebugVariable,
          error->error_code, error->request_code, error->minor_code, error->resourceid, error->serial);
  return 0;
}

// Read once, as the first connection opens: later on, another thread may
// be changing the environment.
XErrorHandler ErrorHandler() {
  const char* debug = getenv(kDebugVariable);
  return debug && strcmp(debug, "1") == 0 ? IgnoreErrorSaying : IgnoreError;
}

// Xlib's own handler, and GTK's, end the process here; returning lets Xlib
// call the connection's exit handler instead.
int IgnoreIoError(Display*) { return 0; }

void CarryOn(Display* display, void*) { ReleaseLostConnection(display); }

}  // namespace

// Measured with libX11 1.8.4, whose _XIOError takes the lock. Older
// libX11 (before 1.7) have no exit handler at all, and XSetIOErrorExitHandler,
// called directly, keeps the player from loading with one of them.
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
  static const bool surviving = (XSetErrorHandler(ErrorHandler()), SurviveXConnectionLoss(), true);
  (void)surviving;
  Display* display = real ? real(name) : nullptr;
  if (display) XSetIOErrorExitHandler(display, CarryOn, nullptr);
  return display;
}
