#include "linux/common/wayland_connections.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <wayland-client.h>

namespace {

using Clock = std::chrono::steady_clock;

// Reads and handles what has come for `queue` (the default one when null),
// or waits for it until `deadline`; false when nothing came or the
// connection failed (garbage on it is a protocol error, or never makes a
// whole message).
bool DispatchBefore(wl_display* display, wl_event_queue* queue, Clock::time_point deadline) {
  auto dispatch = [&] {
    return queue ? wl_display_dispatch_queue_pending(display, queue) : wl_display_dispatch_pending(display);
  };
  if ((queue ? wl_display_prepare_read_queue(display, queue) : wl_display_prepare_read(display)) != 0)
    return dispatch() >= 0;
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return false;
  }
  pollfd ready = {wl_display_get_fd(display), POLLIN, 0};
  int events = poll(&ready, 1, MillisecondsUntil(deadline));
  if (events <= 0) {
    wl_display_cancel_read(display);
    return events < 0 && errno == EINTR;
  }
  return wl_display_read_events(display) >= 0 && dispatch() >= 0;
}

}  // namespace

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 1 << 30));
}

bool RoundtripBefore(wl_display* display, Clock::time_point deadline, wl_event_queue* queue) {
  bool done = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = nullptr;
  if (queue) {
    // on the queue from the start, before any reader can take its answer
    // off the socket
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    callback = wl_display_sync(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
  } else {
    callback = wl_display_sync(display);
  }
  wl_callback_add_listener(callback, &listener, &done);
  while (!done && Clock::now() < deadline && DispatchBefore(display, queue, deadline)) {
  }
  wl_callback_destroy(callback);
  return done;
}

bool WaylandCompositorAnswers() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool done = RoundtripBefore(display, Clock::now() + kCompositorAnswer);
  wl_display_disconnect(display);
  return done;
}
