#include "linux/common/x_connections.h"

#include <dlfcn.h>
#include <setjmp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {

// How long an X server is given to take a connection and answer its
// setup. A local one answers within milliseconds, one across a network or
// ssh within a few hundred; one that has not by then (a hung server, a
// host behind a firewall that drops the packets, a socket that something
// else holds) is taken as no display, and the movie plays without a
// window, its dialogs on stderr, rather than waiting for good: Xlib itself
// waits on it with no bound.
constexpr std::chrono::milliseconds kXServerAnswer{2000};

// What the connecting thread tells the caller; shared, since the thread
// outlives the wait when the server never answers.
struct Attempt {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool answered = false;
};

// Whether the X server that `name` (or DISPLAY) names answers in time. The
// attempt is a whole connection, by the routes and with the authorization
// Xlib would use, made on a thread of its own, which nothing can stop
// while it waits: a server that never answers keeps it until the process
// ends. Where no thread can be started, the server is asked no question.
bool XServerAnswers(const char* name) {
  auto attempt = std::make_shared<Attempt>();
  std::string display = name ? name : "";
  try {
    std::thread([attempt, display] {
      xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
      bool answered = !xcb_connection_has_error(connection);
      xcb_disconnect(connection);
      std::lock_guard<std::mutex> hold(attempt->lock);
      attempt->done = true;
      attempt->answered = answered;
      attempt->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return true;
  }
  std::unique_lock<std::mutex> hold(attempt->lock);
  attempt->ended.wait_for(hold, kXServerAnswer, [&] { return attempt->done; });
  return attempt->done && attempt->answered;
}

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

// Where this thread goes when a connection is lost while it runs code
// that cannot go on without it (RunUnlessXConnectionLost).
thread_local sigjmp_buf* t_starting = nullptr;

// Xlib's own handler, and GTK's, end the process here; returning lets Xlib
// call the connection's exit handler instead. Code that cannot go on is
// left where it stands: Xlib has unlocked the connection but for the lock
// it keeps for this thread, and nothing above the handler up to the jump's
// start is C++.
int IgnoreIoError(Display* display) {
  if (t_starting) {
    ReleaseLostConnection(display);
    siglongjmp(*t_starting, 1);
  }
  return 0;
}

void CarryOn(Display* display, void*) { ReleaseLostConnection(display); }

}  // namespace

// Measured with libX11 1.8.4, whose _XIOError takes the lock. Older
// libX11 (before 1.7) have no exit handler at all, and XSetIOErrorExitHandler,
// called directly, keeps the player from loading with one of them.
void ReleaseLostConnection(Display* display) { XUnlockDisplay(display); }

void SurviveXConnectionLoss() { XSetIOErrorHandler(IgnoreIoError); }

bool RunUnlessXConnectionLost(void (*start)(void*), void* data) {
  sigjmp_buf lost;
  sigjmp_buf* outer = t_starting;
  if (sigsetjmp(lost, 0)) {
    t_starting = outer;
    return false;
  }
  t_starting = &lost;
  start(data);
  t_starting = outer;
  return true;
}

bool XConnectionLost(Display* display) { return xcb_connection_has_error(XGetXCBConnection(display)) != 0; }

// GTK puts in its handler, which ends the process, as it starts, and a
// connection lost before its start is over would end the process through
// it: the process's handler stays this layer's, whoever asks.
extern "C" XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler) {
  using Set = XIOErrorHandler (*)(XIOErrorHandler);
  static const Set real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "XSetIOErrorHandler"));
  return real ? real(IgnoreIoError) : nullptr;
}

// A server that takes the connection and never answers would hold Xlib,
// and the player, for good: it is asked first, within a bound.
//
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
  if (!real || !XServerAnswers(name)) return nullptr;
  // lost while Xlib sets it up, before it has an exit handler of ours
  // (Xlib's own ends the process), it is no display; what Xlib made of it
  // is left, unused
  struct Opening {
    Open real;
    const char* name;
    Display* display = nullptr;
  } opening = {real, name};
  auto open = [](void* data) {
    auto* asked = static_cast<Opening*>(data);
    asked->display = asked->real(asked->name);
  };
  if (!RunUnlessXConnectionLost(open, &opening)) return nullptr;
  if (opening.display) XSetIOErrorExitHandler(opening.display, CarryOn, nullptr);
  return opening.display;
}
