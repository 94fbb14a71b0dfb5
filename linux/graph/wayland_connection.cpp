#include "linux/graph/wayland_window_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "linux/common/wayland_connections.h"

namespace {

// A unix socket connected to `path` without waiting: a compositor's socket
// takes connections at once, or not at all. -1 when it does not.
int ConnectTo(const std::string& path) {
  sockaddr_un address = {};
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // as wl_display_connect leaves it; libwayland never waits on it anyway
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The socket WAYLAND_DISPLAY names; "" when it names none. Unlike
// wl_display_connect, nothing named is not taken as "wayland-0".
std::string CompositorSocket() {
  const char* name = getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return "";
  if (name[0] == '/') return name;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  return std::string(runtime) + "/" + name;
}

// How long the watch waits between its roundtrips while the sink starts:
// often enough that the sink's own wait is cut within about
// kCompositorAnswer, seldom enough to cost the compositor nothing.
constexpr std::chrono::milliseconds kWatchPause{100};

}  // namespace

bool WaylandVideoWindow::Connection::Start() {
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // the globals, then what the outputs and seats say of themselves; alone
  // on the connection still, as nothing else reads it yet
  Clock::time_point deadline = Clock::now() + kCompositorAnswer;
  if (!RoundtripBefore(display_, deadline) || !RoundtripBefore(display_, deadline)) return false;
  if (!compositor_ || !shm_ || !has_subcompositor_ || !has_wm_base_) return false;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 || stop_ < 0) return false;
  reader_ = std::thread(&Connection::Read, this);
  return true;
}

// On the reading thread. It is one of the connection's readers, with the
// sink's: whichever reads puts each event in its object's queue, and a
// reader that has prepared is waited for before anyone reads, so nothing
// for this window goes by unseen. It never handles events, only says they
// are there, and waits until they have been handled.
void WaylandVideoWindow::Connection::Read() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (wl_display_prepare_read(display_) != 0) {
      if (!signalled_) {
        signalled_ = true;
        Signal(wake_);
      }
      handled_.wait(lock, [this] { return !signalled_ || stopping_; });
      continue;
    }
    lock.unlock();
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_, POLLIN, 0}};
    int events = poll(fds, 2, -1);
    bool ok = true;
    if (events > 0 && !fds[1].revents && fds[0].revents)
      ok = wl_display_read_events(display_) >= 0;  // a closed connection reads as EPIPE
    else
      wl_display_cancel_read(display_);
    lock.lock();
    if (!ok) {
      lost_ = true;
      if (!signalled_) Signal(wake_);
      signalled_ = true;
      return;
    }
  }
}

// On the graph's thread: handles what waits in this window's queue.
void WaylandVideoWindow::Connection::Dispatch() {
  Drain(wake_);
  if (!Lost()) {
    wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  handled_.notify_one();
}

WaylandVideoWindow::Connection::~Connection() {
  StopWatch();
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    handled_.notify_one();
    Signal(stop_);
    reader_.join();
  }
  if (bus_) {
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_object_unref(bus_);
  }
  if (inhibitor_) zwp_idle_inhibitor_v1_destroy(inhibitor_);
  if (frame_) decor_->frame_unref(frame_);
  if (context_ && context_answered_) decor_->unref(context_);
  for (auto& seat : seats_) Forget(*seat);
  for (auto& output : outputs_) wl_output_destroy(output->proxy);
  if (xkb_context_) LoadXkb()->context_unref(xkb_context_);
  if (viewport_) wp_viewport_destroy(viewport_);
  if (background_) wl_buffer_destroy(background_);
  if (held_up_) wl_subsurface_destroy(held_up_);
  if (holder_pixel_) wl_buffer_destroy(holder_pixel_);
  if (holder_) wl_surface_destroy(holder_);
  if (surface_) wl_surface_destroy(surface_);
  if (subcompositor_) wl_subcompositor_destroy(subcompositor_);
  if (idle_manager_) zwp_idle_inhibit_manager_v1_destroy(idle_manager_);
  if (viewporter_) wp_viewporter_destroy(viewporter_);
  if (wm_base_) xdg_wm_base_destroy(wm_base_);
  if (decoration_manager_) zxdg_decoration_manager_v1_destroy(decoration_manager_);
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
  if (wake_ >= 0) close(wake_);
  if (stop_ >= 0) close(stop_);
}

// Whether the compositor answers what was sent before within
// kCompositorAnswer: the events for it, dispatched in order on the one
// queue, were all handled first.
bool WaylandVideoWindow::Connection::Answers() {
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  bool answered = false;
  wl_callback* sync = wl_display_sync(display_);
  wl_callback_add_listener(sync, &listener, &answered);
  wl_display_flush(display_);
  DispatchUntil(answered, Clock::now() + kCompositorAnswer);
  wl_callback_destroy(sync);
  return answered;
}

// Handles this window's events as they come until `done` is set, or the
// deadline passes, or the connection is lost.
void WaylandVideoWindow::Connection::DispatchUntil(const bool& done, Clock::time_point deadline) {
  while (!done && !Lost() && Clock::now() < deadline) {
    pollfd ready = {wake_, POLLIN, 0};
    if (poll(&ready, 1, MillisecondsUntil(deadline)) > 0) Dispatch();
  }
}

void WaylandVideoWindow::Connection::TakeEvents(std::vector<Command>& commands) {
  Dispatch();
  if (Lost() && !told_lost_) {
    told_lost_ = true;
    commands_.push_back(Command::kClose);
  }
  commands.insert(commands.end(), commands_.begin(), commands_.end());
  commands_.clear();
}

std::unique_ptr<WaylandVideoWindow> WaylandVideoWindow::Open() {
  if (!DecorationPluginThere()) return nullptr;
  int fd = ConnectTo(CompositorSocket());
  if (fd < 0) return nullptr;
  wl_display* display = wl_display_connect_to_fd(fd);  // closes fd when it fails
  if (!display) return nullptr;
  auto connection = std::make_unique<Connection>(display);
  if (!connection->Start()) return nullptr;
  return std::unique_ptr<WaylandVideoWindow>(new WaylandVideoWindow(std::move(connection)));
}

// waylandsink makes roundtrips of its own on the connection as it starts
// (as it is given the display, and as it makes its window), each waited for
// with no time limit: a compositor that stops meanwhile would hold the
// graph for good. The watch asks the compositor too, on a queue of its
// own, and when an answer does not come within kCompositorAnswer shuts the
// socket, so that every wait on it returns with an error, as when the
// compositor is killed. Once the window shows, the sink has started, and
// the window's own waits are bounded.
void WaylandVideoWindow::Connection::StartWatch() {
  if (watch_.joinable()) return;
  watch_queue_ = wl_display_create_queue(display_);
  if (!watch_queue_) return;
  watch_ = std::thread(&Connection::Watch, this);
}

void WaylandVideoWindow::Connection::StopWatch() {
  if (!watch_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watch_lock_);
    watch_stopping_ = true;
  }
  watch_wake_.notify_one();
  watch_.join();
  wl_event_queue_destroy(watch_queue_);
  watch_queue_ = nullptr;
}

// On the watch's thread.
void WaylandVideoWindow::Connection::Watch() {
  std::unique_lock<std::mutex> lock(watch_lock_);
  while (!watch_stopping_) {
    lock.unlock();
    bool answered = RoundtripBefore(display_, Clock::now() + kCompositorAnswer, watch_queue_);
    lock.lock();
    if (!answered) {
      // stopped meanwhile: what the window does next is bounded on its own
      if (!watch_stopping_) shutdown(wl_display_get_fd(display_), SHUT_RDWR);
      return;
    }
    watch_wake_.wait_for(lock, kWatchPause, [this] { return watch_stopping_; });
  }
}
