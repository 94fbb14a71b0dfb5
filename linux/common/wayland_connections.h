// What every Wayland connection in the process needs before it is made:
// the video window's and GTK's. A compositor's socket can take the
// connection and never answer (a hung compositor, or another program's
// socket), and libwayland's roundtrip then waits for good.
#pragma once

#include <chrono>

struct wl_display;
struct wl_event_queue;

// How long a compositor is given to answer, each time it is asked: a local
// one answers within milliseconds. One that has not by then (stopped, or
// something else on the socket) is taken as not there, and the movie plays
// without a picture rather than waiting for it for good.
constexpr std::chrono::milliseconds kCompositorAnswer{1000};

// The milliseconds left until `deadline`, for poll(2): 0 once it is past.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

// A roundtrip on `display`, waited for until `deadline`; false when it did
// not come back by then or the connection failed (garbage on it is a
// protocol error, or never makes a whole message). Events that come
// meanwhile are handled. With `queue` null, nothing else may read the
// connection yet; with a queue, the roundtrip and the events handled are
// that queue's alone, and other threads may read the connection meanwhile.
bool RoundtripBefore(wl_display* display, std::chrono::steady_clock::time_point deadline,
                     wl_event_queue* queue = nullptr);

// Whether the compositor that libwayland would connect to (WAYLAND_DISPLAY,
// a path or a name in XDG_RUNTIME_DIR; else "wayland-0") answers a
// roundtrip within a second. False when no socket is there, it refuses, or
// what answers is not a compositor; the connection made to ask is closed.
bool WaylandCompositorAnswers();
