#include "linux/graph/wayland_video_window.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <libdecor.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include "linux/common/identity.h"
#include "linux/common/wayland_connections.h"
#include "linux/graph/yuv_converter.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the compositor is given to take the connection and answer, as
// the sound server is: a local one answers within milliseconds. One that
// has not by then (stopped, or something else on the socket) is taken as
// not there, and the movie plays without a picture rather than waiting for
// it for good, as waylandsink's own first roundtrip would.
constexpr std::chrono::milliseconds kCompositorAnswer{1000};

// The context waylandsink takes the application's display from, as
// gst_wl_display_handle_context_new (libgstwayland-1.0, gstwlcontext.c,
// 1.22) makes it: made here, so that the library, which comes with
// gstreamer1.0-plugins-bad and is only recommended, need not be loaded.
constexpr char kDisplayContextType[] = "GstWlDisplayHandleContextType";
constexpr char kDisplayContextField[] = "display";

// The highest versions bound: those whose events the listeners below take.
constexpr uint32_t kCompositorVersion = 4;
constexpr uint32_t kShmVersion = 1;
constexpr uint32_t kOutputVersion = 2;
constexpr uint32_t kSeatVersion = 4;
constexpr uint32_t kViewporterVersion = 1;
constexpr uint32_t kIdleInhibitVersion = 1;
// The first with xdg_toplevel.configure_bounds, asked for on a toplevel of
// the window's own: libdecor 0.1.1 binds xdg_wm_base at version 2.
constexpr uint32_t kBoundsVersion = 4;
constexpr uint32_t kDecorationVersion = 1;

// The frame a compositor draws around a window when it does not say where
// the window fits (configure_bounds), as sway 1.7 does: a title bar of
// 27 px (with its 10 pt font) and borders of 2 px, the window and its
// borders centred on the output and the title bar above. Room is left for
// a title bar of 30 px on either side, and borders of 4 px.
constexpr int kCompositorTitleBar = 30;
constexpr int kCompositorBorder = 4;

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// The part of libdecor used here. Loaded when a window is first shown, so
// that a file of sound alone, or a run on X, pays nothing for it; it stays
// loaded, as do the plugin it loads and what that links.
struct Decor {
  decltype(&libdecor_new) new_context;
  decltype(&libdecor_unref) unref;
  decltype(&libdecor_decorate) decorate;
  decltype(&libdecor_frame_unref) frame_unref;
  decltype(&libdecor_frame_set_title) set_title;
  decltype(&libdecor_frame_set_app_id) set_app_id;
  decltype(&libdecor_frame_map) map;
  decltype(&libdecor_frame_commit) commit;
  decltype(&libdecor_frame_set_fullscreen) set_fullscreen;
  decltype(&libdecor_frame_unset_fullscreen) unset_fullscreen;
  decltype(&libdecor_frame_translate_coordinate) translate;
  decltype(&libdecor_state_new) state_new;
  decltype(&libdecor_state_free) state_free;
  decltype(&libdecor_configuration_get_content_size) content_size;
  decltype(&libdecor_configuration_get_window_state) window_state;
};

const Decor* LoadDecor() {
  static const std::unique_ptr<Decor> decor = []() -> std::unique_ptr<Decor> {
    void* library = dlopen("libdecor-0.so.0", RTLD_LAZY | RTLD_LOCAL);
    auto d = std::make_unique<Decor>();
    bool found =
        library && Find(library, "libdecor_new", d->new_context) && Find(library, "libdecor_unref", d->unref) &&
        Find(library, "libdecor_decorate", d->decorate) && Find(library, "libdecor_frame_unref", d->frame_unref) &&
        Find(library, "libdecor_frame_set_title", d->set_title) &&
        Find(library, "libdecor_frame_set_app_id", d->set_app_id) && Find(library, "libdecor_frame_map", d->map) &&
        Find(library, "libdecor_frame_commit", d->commit) &&
        Find(library, "libdecor_frame_set_fullscreen", d->set_fullscreen) &&
        Find(library, "libdecor_frame_unset_fullscreen", d->unset_fullscreen) &&
        Find(library, "libdecor_frame_translate_coordinate", d->translate) &&
        Find(library, "libdecor_state_new", d->state_new) && Find(library, "libdecor_state_free", d->state_free) &&
        Find(library, "libdecor_configuration_get_content_size", d->content_size) &&
        Find(library, "libdecor_configuration_get_window_state", d->window_state);
    return found ? std::move(d) : nullptr;
  }();
  return decor.get();
}

// The part of xkbcommon used here, loaded when a keyboard first sends its
// keymap, which it does only to a window that is shown.
struct Xkb {
  decltype(&xkb_context_new) context_new;
  decltype(&xkb_context_unref) context_unref;
  decltype(&xkb_keymap_new_from_buffer) keymap_new;
  decltype(&xkb_keymap_unref) keymap_unref;
  decltype(&xkb_keymap_key_get_syms_by_level) syms_by_level;
  decltype(&xkb_state_new) state_new;
  decltype(&xkb_state_unref) state_unref;
  decltype(&xkb_state_update_mask) update_mask;
  decltype(&xkb_state_key_get_layout) key_layout;
  decltype(&xkb_state_mod_name_is_active) mod_active;
  decltype(&xkb_state_key_get_one_sym) typed;
};

const Xkb* LoadXkb() {
  static const std::unique_ptr<Xkb> xkb = []() -> std::unique_ptr<Xkb> {
    void* library = dlopen("libxkbcommon.so.0", RTLD_LAZY | RTLD_LOCAL);
    auto x = std::make_unique<Xkb>();
    bool found = library && Find(library, "xkb_context_new", x->context_new) &&
                 Find(library, "xkb_context_unref", x->context_unref) &&
                 Find(library, "xkb_keymap_new_from_buffer", x->keymap_new) &&
                 Find(library, "xkb_keymap_unref", x->keymap_unref) &&
                 Find(library, "xkb_keymap_key_get_syms_by_level", x->syms_by_level) &&
                 Find(library, "xkb_state_new", x->state_new) && Find(library, "xkb_state_unref", x->state_unref) &&
                 Find(library, "xkb_state_update_mask", x->update_mask) &&
                 Find(library, "xkb_state_key_get_layout", x->key_layout) &&
                 Find(library, "xkb_state_mod_name_is_active", x->mod_active) &&
                 Find(library, "xkb_state_key_get_one_sym", x->typed);
    return found ? std::move(x) : nullptr;
  }();
  return xkb.get();
}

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

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 1 << 30));
}

// libdecor 0.1.1 without a plugin to draw with falls back on one that says
// so on stderr and crashes when asked where the content starts, whether or
// not the compositor decorates: a window is made only where it finds one.
// It looks in LIBDECOR_PLUGIN_DIR, else in the folder it was built with,
// and loads every "*.so" there; a file of that name is taken as a plugin,
// so that libdecor and the plugin's own libraries are loaded only for a
// window that shows.
bool DecorationPluginThere() {
  const char* named = getenv("LIBDECOR_PLUGIN_DIR");
  DIR* folder = opendir(named ? named : TOLVENIK_LIBDECOR_PLUGINS);
  if (!folder) return false;
  bool found = false;
  while (dirent* entry = readdir(folder)) {
    size_t length = strlen(entry->d_name);
    if (length > 3 && strcmp(entry->d_name + length - 3, ".so") == 0) found = true;
  }
  closedir(folder);
  return found;
}

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;  // an eventfd only fails when its counter would overflow
}

void Drain(int fd) {
  uint64_t count;
  ssize_t got = read(fd, &count, sizeof count);
  (void)got;  // EAGAIN: nothing was signalled
}

}  // namespace

class WaylandVideoWindow::Connection {
 public:
  explicit Connection(wl_display* display) : display_(display) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Start();
  void Prepare(GstElement* sink);
  GstElement* HandTo(GstElement* pipeline, GstElement* sink);
  void Show(const std::string& title);
  void Hide();
  int fd() const { return wake_; }
  void TakeEvents(std::vector<Command>& commands);
  void HoldIdle(bool hold);

 private:
  struct Output {
    uint32_t name;
    wl_output* proxy;
    PixelSize mode = {0, 0};
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int32_t scale = 1;
    // In the surface coordinates windows are sized in.
    PixelSize Logical() const {
      PixelSize size = transform % 2 ? PixelSize{mode.height, mode.width} : mode;  // turned a quarter
      int by = std::max(scale, 1);
      return {size.width / by, size.height / by};
    }
  };
  struct Seat {
    Connection* window;
    uint32_t name;
    wl_seat* proxy;
    uint32_t capabilities = 0;
    wl_keyboard* keyboard = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keys = nullptr;
    wl_pointer* pointer = nullptr;
    bool pointer_here = false;  // over the window's own surface
    int x = 0, y = 0;
    DoubleClick click{};
  };

  static const wl_registry_listener kRegistryListener;
  static const wl_output_listener kOutputListener;
  static const wl_seat_listener kSeatListener;
  static const wl_keyboard_listener kKeyboardListener;
  static const wl_pointer_listener kPointerListener;
  static const wl_surface_listener kSurfaceListener;
  static libdecor_interface decor_interface_;
  static libdecor_frame_interface frame_interface_;

  static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void OnGlobalRemove(void* data, wl_registry* registry, uint32_t name);
  static GstBusSyncReply OnSyncMessage(GstBus* bus, GstMessage* message, gpointer data);
  static void OnConfigure(libdecor_frame* frame, libdecor_configuration* configuration, void* data);
  static void OnKeymap(void* data, wl_keyboard* keyboard, uint32_t format, int32_t fd, uint32_t size);
  static void OnKey(void* data, wl_keyboard* keyboard, uint32_t serial, uint32_t time, uint32_t key, uint32_t state);
  static void OnModifiers(void* data, wl_keyboard* keyboard, uint32_t serial, uint32_t depressed, uint32_t latched,
                          uint32_t locked, uint32_t group);
  static void OnButton(void* data, wl_pointer* pointer, uint32_t serial, uint32_t time, uint32_t button,
                       uint32_t state);

  void Read();
  void Dispatch();
  bool Lost() const { return lost_ || wl_display_get_error(display_) != 0; }
  void DispatchUntil(const bool& done, Clock::time_point deadline);
  bool Answers();
  void AskBounds();
  bool FramedByCompositor() const;
  PixelSize Box() const;
  PixelSize Chosen();
  void Resize(libdecor_configuration* configuration, PixelSize size);
  void Commit(libdecor_configuration* configuration, PixelSize size);
  void Paint(PixelSize size);
  void FitPictures();
  wl_buffer* BlackBuffer(PixelSize size);
  void ListenTo(Seat& seat);
  static void Forget(Seat& seat);
  void ForgetKeymap(Seat& seat);
  void ToggleFullScreen();

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  zwp_idle_inhibit_manager_v1* idle_manager_ = nullptr;
  bool has_subcompositor_ = false;
  bool has_wm_base_ = false;
  xdg_wm_base* wm_base_ = nullptr;  // at kBoundsVersion, for the bounds alone
  // where there is one, libdecor asks the compositor to decorate the window
  zxdg_decoration_manager_v1* decoration_manager_ = nullptr;
  PixelSize bounds_ = {0, 0};  // where the compositor said a window fits, when it did
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::unique_ptr<Seat>> seats_;
  const Output* entered_ = nullptr;  // the output the window is on, once the compositor says

  // The reading thread, and how it and the graph's thread take turns.
  std::thread reader_;
  int wake_ = -1;  // readable while this window's queue holds events
  int stop_ = -1;  // readable once the reader is to stop
  std::mutex mutex_;
  std::condition_variable handled_;
  bool signalled_ = false;  // this window has been told of its events, and has not handled them yet
  bool stopping_ = false;
  std::atomic<bool> lost_{false};
  bool told_lost_ = false;

  // The sink, its surface and the box it fits into are set on the graph's
  // thread and read by OnSyncMessage on the streaming thread: the bus's
  // lock, taken as the handler is set, orders them only as GStreamer is
  // written today, so they are set and read there under this lock. The bus,
  // the viewport and the background below them are the graph's thread's
  // alone, and go without it.
  std::mutex handover_lock_;
  GstElement* sink_ = nullptr;        // owned by the pipeline
  GstElement* picture_in_ = nullptr;  // what takes the pictures at the movie's size: the scaler, else the sink
  GstElement* fit_ = nullptr;         // the size the scaler makes them, or null
  PixelSize fitted_ = {0, 0};         // as last set in fit_
  GstBus* bus_ = nullptr;
  wl_surface* surface_ = nullptr;
  wp_viewport* viewport_ = nullptr;
  wl_buffer* background_ = nullptr;
  PixelSize box_ = {0, 0};  // the output to fit into, as it was when the sink was handed the window

  const Decor* decor_ = nullptr;
  libdecor* context_ = nullptr;
  // libdecor's plugin binds the compositor's globals as they come, and
  // destroys them all, there or not, with the context: one made while the
  // compositor was stopped is left as it is.
  bool context_answered_ = false;
  libdecor_frame* frame_ = nullptr;
  PixelSize picture_ = {0, 0};
  PixelSize content_ = {0, 0};  // as last committed
  bool configured_ = false;     // since it was last shown
  bool our_size_ = true;        // the compositor left the size to the window
  bool fullscreen_ = false;
  bool listening_ = false;  // to keys and the pointer: once shown

  xkb_context* xkb_context_ = nullptr;
  zwp_idle_inhibitor_v1* inhibitor_ = nullptr;
  bool held_ = false;
  std::vector<Command> commands_;
};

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
  if (surface_) wl_surface_destroy(surface_);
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

void WaylandVideoWindow::Connection::OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                              uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  auto bind = [&](const wl_interface* type, uint32_t most) {
    return wl_registry_bind(registry, name, type, std::min(version, most));
  };
  auto is = [&](const char* what) { return strcmp(interface, what) == 0; };
  if (is(wl_compositor_interface.name) && !self->compositor_) {
    self->compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, kCompositorVersion));
  } else if (is(wl_shm_interface.name) && !self->shm_) {
    self->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, kShmVersion));
  } else if (is(wl_subcompositor_interface.name)) {
    self->has_subcompositor_ = true;  // bound by libdecor and the sink
  } else if (is(xdg_wm_base_interface.name)) {
    self->has_wm_base_ = true;  // bound by libdecor for the window
    if (version >= kBoundsVersion && !self->wm_base_) {
      self->wm_base_ = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, kBoundsVersion));
      static const xdg_wm_base_listener answer = {
          [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }};
      xdg_wm_base_add_listener(self->wm_base_, &answer, nullptr);
    }
  } else if (is(zxdg_decoration_manager_v1_interface.name) && !self->decoration_manager_) {
    self->decoration_manager_ =
        static_cast<zxdg_decoration_manager_v1*>(bind(&zxdg_decoration_manager_v1_interface, kDecorationVersion));
  } else if (is(wp_viewporter_interface.name) && !self->viewporter_) {
    self->viewporter_ = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, kViewporterVersion));
  } else if (is(zwp_idle_inhibit_manager_v1_interface.name) && !self->idle_manager_) {
    self->idle_manager_ =
        static_cast<zwp_idle_inhibit_manager_v1*>(bind(&zwp_idle_inhibit_manager_v1_interface, kIdleInhibitVersion));
  } else if (is(wl_output_interface.name)) {
    auto output =
        std::make_unique<Output>(Output{name, static_cast<wl_output*>(bind(&wl_output_interface, kOutputVersion))});
    wl_output_add_listener(output->proxy, &kOutputListener, output.get());
    self->outputs_.push_back(std::move(output));
  } else if (is(wl_seat_interface.name)) {
    auto seat = std::make_unique<Seat>(Seat{self, name, static_cast<wl_seat*>(bind(&wl_seat_interface, kSeatVersion))});
    wl_seat_add_listener(seat->proxy, &kSeatListener, seat.get());
    self->seats_.push_back(std::move(seat));
  }
}

void WaylandVideoWindow::Connection::OnGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  for (auto it = self->outputs_.begin(); it != self->outputs_.end(); ++it) {
    if ((*it)->name != name) continue;
    if (self->entered_ == it->get()) self->entered_ = nullptr;
    wl_output_destroy((*it)->proxy);
    self->outputs_.erase(it);
    return;
  }
  for (auto it = self->seats_.begin(); it != self->seats_.end(); ++it) {
    if ((*it)->name != name) continue;
    Forget(**it);
    self->seats_.erase(it);
    return;
  }
}

const wl_registry_listener WaylandVideoWindow::Connection::kRegistryListener = {OnGlobal, OnGlobalRemove};

// Each listener is filled in by name: those of later versions than bound
// stay null, as libwayland allows for events that are never sent.
const wl_output_listener WaylandVideoWindow::Connection::kOutputListener = [] {
  wl_output_listener listener = {};
  listener.geometry = [](void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                         int32_t transform) { static_cast<Output*>(data)->transform = transform; };
  listener.mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    if (flags & WL_OUTPUT_MODE_CURRENT) static_cast<Output*>(data)->mode = {width, height};
  };
  listener.done = [](void*, wl_output*) {};
  listener.scale = [](void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; };
  return listener;
}();

const wl_seat_listener WaylandVideoWindow::Connection::kSeatListener = {
    [](void* data, wl_seat*, uint32_t capabilities) {
      auto* seat = static_cast<Seat*>(data);
      seat->capabilities = capabilities;
      if (seat->window->listening_) seat->window->ListenTo(*seat);
    },
    [](void*, wl_seat*, const char*) {},
};

// Keyboards and pointers only once the window is shown: until then there
// is nothing to press on, and nothing to load xkbcommon for.
void WaylandVideoWindow::Connection::ListenTo(Seat& seat) {
  bool keyboard = seat.capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
  if (keyboard && !seat.keyboard) {
    seat.keyboard = wl_seat_get_keyboard(seat.proxy);
    wl_keyboard_add_listener(seat.keyboard, &kKeyboardListener, &seat);
  } else if (!keyboard && seat.keyboard) {
    wl_keyboard_release(seat.keyboard);
    seat.keyboard = nullptr;
    ForgetKeymap(seat);
  }
  bool pointer = seat.capabilities & WL_SEAT_CAPABILITY_POINTER;
  if (pointer && !seat.pointer) {
    seat.pointer = wl_seat_get_pointer(seat.proxy);
    wl_pointer_add_listener(seat.pointer, &kPointerListener, &seat);
  } else if (!pointer && seat.pointer) {
    wl_pointer_release(seat.pointer);
    seat.pointer = nullptr;
    seat.pointer_here = false;
  }
}

void WaylandVideoWindow::Connection::Forget(Seat& seat) {
  if (seat.keyboard) wl_keyboard_release(seat.keyboard);
  if (seat.pointer) wl_pointer_release(seat.pointer);
  seat.keyboard = nullptr;
  seat.pointer = nullptr;
  seat.window->ForgetKeymap(seat);
  wl_seat_destroy(seat.proxy);
}

void WaylandVideoWindow::Connection::ForgetKeymap(Seat& seat) {
  if (seat.keys) LoadXkb()->state_unref(seat.keys);
  if (seat.keymap) LoadXkb()->keymap_unref(seat.keymap);
  seat.keys = nullptr;
  seat.keymap = nullptr;
}

void WaylandVideoWindow::Connection::OnKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* seat = static_cast<Seat*>(data);
  Connection* self = seat->window;
  const Xkb* xkb = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 ? LoadXkb() : nullptr;
  void* text = xkb ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (text == MAP_FAILED) return;
  // the compositor's keymap is whole: nothing to look for in the system's files
  if (!self->xkb_context_)
    self->xkb_context_ = xkb->context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  xkb_keymap* keymap = self->xkb_context_ ? xkb->keymap_new(self->xkb_context_, static_cast<const char*>(text),
                                                            strnlen(static_cast<const char*>(text), size),
                                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                          : nullptr;
  munmap(text, size);
  if (!keymap) return;
  self->ForgetKeymap(*seat);
  seat->keymap = keymap;
  seat->keys = xkb->state_new(keymap);
}

// The key as it is unshifted, as the X window reads it (XLookupKeysym's
// first column), with Shift apart: Shift+q closes as q does. The
// compositor sends no repeats; none are made here.
void WaylandVideoWindow::Connection::OnKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* seat = static_cast<Seat*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !seat->keys) return;
  const Xkb* xkb = LoadXkb();
  xkb_keycode_t code = key + 8;  // evdev's numbers, as XKB counts them
  xkb_layout_index_t layout = xkb->key_layout(seat->keys, code);
  const xkb_keysym_t* syms = nullptr;
  int count = layout == XKB_LAYOUT_INVALID ? 0 : xkb->syms_by_level(seat->keymap, code, layout, 0, &syms);
  if (count != 1) return;
  bool shift = xkb->mod_active(seat->keys, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
  Command command;
  if (!CommandForKey(syms[0], xkb->typed(seat->keys, code), shift, command)) return;
  if (command == Command::kToggleFullScreen)
    seat->window->ToggleFullScreen();
  else
    seat->window->commands_.push_back(command);
}

void WaylandVideoWindow::Connection::OnModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed,
                                                 uint32_t latched, uint32_t locked, uint32_t group) {
  auto* seat = static_cast<Seat*>(data);
  if (seat->keys) LoadXkb()->update_mask(seat->keys, depressed, latched, locked, 0, 0, group);
}

const wl_keyboard_listener WaylandVideoWindow::Connection::kKeyboardListener = {
    OnKeymap,
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    OnKey,
    OnModifiers,
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

void WaylandVideoWindow::Connection::OnButton(void* data, wl_pointer*, uint32_t, uint32_t time, uint32_t button,
                                              uint32_t state) {
  auto* seat = static_cast<Seat*>(data);
  if (!seat->pointer_here || button != BTN_LEFT || state != WL_POINTER_BUTTON_STATE_PRESSED) return;
  if (seat->click.Press(time, seat->x, seat->y)) seat->window->ToggleFullScreen();
}

// Over the window's own surface only: the decorations' surfaces are
// libdecor's, and the sink's take no input.
const wl_pointer_listener WaylandVideoWindow::Connection::kPointerListener = [] {
  wl_pointer_listener listener = {};
  listener.enter = [](void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
    auto* seat = static_cast<Seat*>(data);
    seat->pointer_here = surface && surface == seat->window->surface_;
    seat->x = wl_fixed_to_int(x);
    seat->y = wl_fixed_to_int(y);
  };
  listener.leave = [](void* data, wl_pointer*, uint32_t, wl_surface*) {
    static_cast<Seat*>(data)->pointer_here = false;
  };
  listener.motion = [](void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* seat = static_cast<Seat*>(data);
    seat->x = wl_fixed_to_int(x);
    seat->y = wl_fixed_to_int(y);
  };
  listener.button = OnButton;
  listener.axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {};
  return listener;
}();

// Where the compositor offers to decorate, libdecor asks it to and draws
// nothing itself; where it draws, the content starts below its title bar.
bool WaylandVideoWindow::Connection::FramedByCompositor() const {
  if (!decoration_manager_) return false;
  int x = 0, y = 0;
  if (frame_) decor_->translate(frame_, 0, 0, &x, &y);
  return x == 0 && y == 0;
}

// The room the window has, decorations and all: where the compositor said
// a window fits (its panels and its own frame left out); else the output
// the window is on, once the compositor says which, and until then the
// smallest, on which it fits wherever it opens; less a frame the compositor
// draws around it.
PixelSize WaylandVideoWindow::Connection::Box() const {
  if (bounds_.width > 0 && bounds_.height > 0) return bounds_;
  PixelSize box = {0, 0};
  for (const auto& output : outputs_) {
    PixelSize size = output->Logical();
    if (entered_ && output.get() != entered_) continue;
    if (size.width <= 0 || size.height <= 0) continue;
    box.width = box.width > 0 ? std::min(box.width, size.width) : size.width;
    box.height = box.height > 0 ? std::min(box.height, size.height) : size.height;
  }
  if (box.width > 0 && box.height > 0 && FramedByCompositor())
    box = {std::max(box.width - 2 * kCompositorBorder, 1), std::max(box.height - 2 * kCompositorTitleBar, 1)};
  return box;
}

// Once the compositor says which output the window is on, a window whose
// size was its own choice and is too large for that one is fitted to it.
// It is never grown: the compositor placed it for the size it has, and
// sway, for one, keeps a floating window's corner where it is.
const wl_surface_listener WaylandVideoWindow::Connection::kSurfaceListener = {
    [](void* data, wl_surface*, wl_output* proxy) {
      auto* self = static_cast<Connection*>(data);
      for (const auto& output : self->outputs_)
        if (output->proxy == proxy) self->entered_ = output.get();
      self->FitPictures();  // its scale may differ
      if (!self->frame_ || !self->configured_ || !self->our_size_ || self->fullscreen_) return;
      PixelSize size = self->Chosen();
      if (size.width < self->content_.width || size.height < self->content_.height) self->Resize(nullptr, size);
    },
    [](void*, wl_surface*, wl_output*) {},
};

void WaylandVideoWindow::Connection::Prepare(GstElement* sink) {
  g_autoptr(GstContext) context = gst_context_new(kDisplayContextType, TRUE);
  gst_structure_set(gst_context_writable_structure(context), kDisplayContextField, G_TYPE_POINTER, display_, nullptr);
  gst_element_set_context(sink, context);
}

// The compositor is handed pictures at the size they are shown, in buffer
// pixels (a HiDPI output's scale applied, so they stay sharp), and as
// XRGB8888, which every compositor takes and weston's pixman renderer
// composites fastest: at the movie's size and in the format playbin's
// converter picked (xBGR there), weston scaled and converted every picture
// itself and showed a quarter of them at 1080p60. libyuv's converter
// scales in the decoder's format and then converts, as on X; it passes the
// pictures' size through until the window has one. The sink alone when an
// element is missing.
GstElement* WaylandVideoWindow::Connection::HandTo(GstElement* pipeline, GstElement* sink) {
  std::unique_lock<std::mutex> handing(handover_lock_);
  sink_ = picture_in_ = sink;
  RegisterYuvConverter();  // as the graph does at GStreamer's start; nothing when it did
  GstElement* converter = gst_element_factory_make(kYuvConverterName, nullptr);
  GstElement* fit = gst_element_factory_make("capsfilter", nullptr);
  GstElement* format = gst_element_factory_make("capsfilter", nullptr);
  if (converter && fit && format) {
    // pictures already sized for what it asked before are still let through
    gst_util_set_object_arg(G_OBJECT(fit), "caps-change-mode", "delayed");
    g_autoptr(GstCaps) xrgb = gst_caps_from_string("video/x-raw,format=BGRx");  // XRGB8888, little-endian
    g_object_set(format, "caps", xrgb, nullptr);
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), converter, fit, format, sink, nullptr);
    gst_element_link_many(converter, fit, format, sink, nullptr);
    g_autoptr(GstPad) in = gst_element_get_static_pad(converter, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", in));
    gst_object_unref(sink);  // the bin's now
    sink = GST_ELEMENT(gst_object_ref_sink(bin));
    picture_in_ = converter;
    fit_ = fit;
  } else {
    for (GstElement* made : {converter, fit, format})
      if (made) gst_object_unref(gst_object_ref_sink(made));
  }
  surface_ = wl_compositor_create_surface(compositor_);
  wl_surface_add_listener(surface_, &kSurfaceListener, this);
  if (viewporter_) viewport_ = wp_viewporter_get_viewport(viewporter_, surface_);
  box_ = Box();
  handing.unlock();
  HoldIdle(held_);
  bus_ = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus_, OnSyncMessage, this, nullptr);
  wl_display_flush(display_);
  return sink;
}

// On the streaming thread, as the sink is about to draw its first picture:
// it draws nothing until it is told the size to draw at.
GstBusSyncReply WaylandVideoWindow::Connection::OnSyncMessage(GstBus*, GstMessage* message, gpointer data) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  auto* self = static_cast<Connection*>(data);
  GstVideoOverlay* overlay = GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message));
  std::lock_guard<std::mutex> hold(self->handover_lock_);
  gst_video_overlay_set_window_handle(overlay, reinterpret_cast<guintptr>(self->surface_));
  PixelSize size = Opening(PictureOf(self->picture_in_), self->box_);
  gst_video_overlay_set_render_rectangle(overlay, 0, 0, std::max(size.width, 1), std::max(size.height, 1));
  gst_message_unref(message);
  return GST_BUS_DROP;
}

libdecor_interface WaylandVideoWindow::Connection::decor_interface_ = [] {
  libdecor_interface callbacks = {};
  // the compositor lacks what was checked for when connecting
  callbacks.error = [](libdecor*, libdecor_error, const char*) {};
  return callbacks;
}();

libdecor_frame_interface WaylandVideoWindow::Connection::frame_interface_ = [] {
  libdecor_frame_interface callbacks = {};
  callbacks.configure = OnConfigure;
  callbacks.close = [](libdecor_frame*, void* data) {
    static_cast<Connection*>(data)->commands_.push_back(Command::kClose);
  };
  // the decorations' subsurfaces change with the window's own commit
  callbacks.commit = [](libdecor_frame*, void* data) { wl_surface_commit(static_cast<Connection*>(data)->surface_); };
  callbacks.dismiss_popup = [](libdecor_frame*, const char*, void*) {};
  return callbacks;
}();

// libdecor decorates the surface where the compositor does not
// (zxdg_decoration_manager_v1 absent, as on mutter and weston), with its
// cairo plugin.
void WaylandVideoWindow::Connection::Show(const std::string& title) {
  if (!surface_ || frame_ || Lost()) return;
  if (!decor_) decor_ = LoadDecor();
  if (!decor_) return;
  if (!context_) {
    context_ = decor_->new_context(display_, &decor_interface_);
    if (context_) context_answered_ = Answers();
  }
  if (!context_ || !context_answered_) return;
  picture_ = PictureOf(picture_in_);
  AskBounds();
  frame_ = decor_->decorate(context_, surface_, &frame_interface_, this);
  if (!frame_) return;
  decor_->set_title(frame_, title.c_str());
  decor_->set_app_id(frame_, kDesktopEntryId);
  decor_->map(frame_);
  listening_ = true;
  for (auto& seat : seats_) ListenTo(*seat);
  wl_display_flush(display_);
  // shown once the compositor has sized it and its first commit is made
  DispatchUntil(configured_, Clock::now() + kCompositorAnswer);
  // what the user did meanwhile is for the next TakeEvents
  if (!commands_.empty() || Lost()) Signal(wake_);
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

// The compositor's bounds come before the first configure of a toplevel it
// has not yet shown; this one never is, and goes once configured. Bounds
// the compositor does not send within kCompositorAnswer are none.
void WaylandVideoWindow::Connection::AskBounds() {
  if (!wm_base_) return;
  struct Asked {
    PixelSize bounds = {0, 0};
    bool configured = false;
  } asked;
  static const xdg_surface_listener surface_listener = {
      [](void* data, xdg_surface*, uint32_t) { static_cast<Asked*>(data)->configured = true; }};
  static const xdg_toplevel_listener toplevel_listener = [] {
    xdg_toplevel_listener listener = {};
    listener.configure = [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {};
    listener.close = [](void*, xdg_toplevel*) {};
    listener.configure_bounds = [](void* data, xdg_toplevel*, int32_t width, int32_t height) {
      static_cast<Asked*>(data)->bounds = {width, height};
    };
    return listener;
  }();
  wl_surface* surface = wl_compositor_create_surface(compositor_);
  xdg_surface* role = xdg_wm_base_get_xdg_surface(wm_base_, surface);
  xdg_surface_add_listener(role, &surface_listener, &asked);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(role);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, &asked);
  xdg_toplevel_set_app_id(toplevel, kDesktopEntryId);  // as the compositor's rules know the window
  // decorated as the window will be: KWin leaves its own frame out of the
  // bounds of a window it decorates
  zxdg_toplevel_decoration_v1* decoration =
      decoration_manager_ ? zxdg_decoration_manager_v1_get_toplevel_decoration(decoration_manager_, toplevel) : nullptr;
  if (decoration) zxdg_toplevel_decoration_v1_set_mode(decoration, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
  wl_surface_commit(surface);
  wl_display_flush(display_);
  DispatchUntil(asked.configured, Clock::now() + kCompositorAnswer);
  if (decoration) zxdg_toplevel_decoration_v1_destroy(decoration);
  xdg_toplevel_destroy(toplevel);
  xdg_surface_destroy(role);
  wl_surface_destroy(surface);
  wl_display_flush(display_);
  bounds_ = asked.bounds;
}

// The size the window asks for: the picture's, within the output less the
// decorations' part of the window.
PixelSize WaylandVideoWindow::Connection::Chosen() {
  int x = 0, y = 0;
  decor_->translate(frame_, 0, 0, &x, &y);  // where the content starts within the window
  PixelSize box = Box();
  if (box.width > 0 && box.height > 0) box = {std::max(box.width - 2 * x, 1), std::max(box.height - y - x, 1)};
  PixelSize picture = picture_.width > 0 && picture_.height > 0 ? picture_ : PixelSize{1, 1};
  return Opening(picture, box);
}

// The compositor sizes the window (full screen, tiled, or resized by the
// user) or leaves the size to it.
void WaylandVideoWindow::Connection::OnConfigure(libdecor_frame*, libdecor_configuration* configuration, void* data) {
  auto* self = static_cast<Connection*>(data);
  const Decor* decor = self->decor_;
  libdecor_window_state state = LIBDECOR_WINDOW_STATE_NONE;
  self->fullscreen_ = decor->window_state(configuration, &state) && (state & LIBDECOR_WINDOW_STATE_FULLSCREEN) != 0;
  bool placed = (state & (LIBDECOR_WINDOW_STATE_FULLSCREEN | LIBDECOR_WINDOW_STATE_MAXIMIZED |
                          LIBDECOR_WINDOW_STATE_TILED_LEFT | LIBDECOR_WINDOW_STATE_TILED_RIGHT |
                          LIBDECOR_WINDOW_STATE_TILED_TOP | LIBDECOR_WINDOW_STATE_TILED_BOTTOM)) != 0;
  PixelSize size = {0, 0};
  bool given =
      decor->content_size(configuration, self->frame_, &size.width, &size.height) && size.width > 0 && size.height > 0;
  // a compositor that gives back the window's own size, as sway does a
  // floating window's, leaves the size to it still
  self->our_size_ = !given || (self->our_size_ && !placed && size == self->content_);
  if (self->our_size_) size = self->Chosen();
  self->Resize(configuration, size);
}

// The sink is told the window's size at each change, and scales its
// picture into it, centred on black.
void WaylandVideoWindow::Connection::Resize(libdecor_configuration* configuration, PixelSize size) {
  int drawn_x = 0, drawn_y = 0;
  decor_->translate(frame_, 0, 0, &drawn_x, &drawn_y);
  Commit(configuration, size);
  // libdecor knows the size of decorations of its own only once it has
  // drawn them, at the first commit: the window is fitted again before it
  // shows
  if (our_size_ && !fullscreen_) {
    PixelSize chosen = Chosen();
    if (!(chosen == size)) Commit(nullptr, size = chosen);
  }
  // and from a size the compositor gives for the whole window, libdecor
  // 0.1.1 takes off only the decorations it drew before: none when the
  // window was full screen, or had not been drawn. Its title bar then
  // comes on top of the size asked for (24 px more on mutter at each
  // return from full screen), unless taken off here.
  int x = 0, y = 0;
  decor_->translate(frame_, 0, 0, &x, &y);
  if (!our_size_ && !fullscreen_ && drawn_x == 0 && drawn_y == 0 && (x > 0 || y > 0)) {
    size = {std::max(size.width - 2 * x, 1), std::max(size.height - y - x, 1)};
    Commit(nullptr, size);
  }
  wl_buffer* old = background_ && !viewport_ ? background_ : nullptr;
  Paint(size);
  gst_video_overlay_set_render_rectangle(GST_VIDEO_OVERLAY(sink_), 0, 0, size.width, size.height);
  wl_surface_commit(surface_);
  if (old) wl_buffer_destroy(old);  // replaced by the commit
  wl_display_flush(display_);
  content_ = size;
  configured_ = true;
  FitPictures();
}

// The picture filling the window, in buffer pixels: at a scale of 2 a
// 960x540 window takes a 1920x1080 picture.
void WaylandVideoWindow::Connection::FitPictures() {
  if (!fit_ || content_.width <= 0 || content_.height <= 0) return;
  PixelSize picture = PictureOf(picture_in_);
  if (picture.width <= 0 || picture.height <= 0) return;
  int by = entered_ ? std::max(entered_->scale, 1) : 1;
  PixelSize wanted = Filled(picture, {content_.width * by, content_.height * by});
  if (wanted == fitted_) return;
  fitted_ = wanted;
  g_autoptr(GstCaps) caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, wanted.width, "height", G_TYPE_INT,
                                                wanted.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(fit_, "caps", caps, nullptr);
}

void WaylandVideoWindow::Connection::Commit(libdecor_configuration* configuration, PixelSize size) {
  libdecor_state* state = decor_->state_new(size.width, size.height);
  decor_->commit(frame_, state, configuration);
  decor_->state_free(state);
}

// The window's own surface is black under the sink's, and takes the
// pointer: one pixel scaled to the window, or without wp_viewporter a
// buffer of the window's size.
void WaylandVideoWindow::Connection::Paint(PixelSize size) {
  if (viewport_) {
    if (!background_) background_ = BlackBuffer({1, 1});
    wp_viewport_set_destination(viewport_, size.width, size.height);
  } else {
    background_ = BlackBuffer(size);
  }
  wl_surface_attach(surface_, background_, 0, 0);
  wl_surface_damage(surface_, 0, 0, INT32_MAX, INT32_MAX);
}

wl_buffer* WaylandVideoWindow::Connection::BlackBuffer(PixelSize size) {
  int stride = size.width * 4;
  int bytes = stride * size.height;
  int fd = memfd_create("tolvenik-background", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  wl_buffer* buffer = nullptr;
  // a new file reads as zeros: black, in XRGB
  if (ftruncate(fd, bytes) == 0) {
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, bytes);
    buffer = wl_shm_pool_create_buffer(pool, 0, size.width, size.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
  }
  close(fd);
  return buffer;
}

void WaylandVideoWindow::Connection::ToggleFullScreen() {
  if (!frame_) return;
  if (fullscreen_)
    decor_->unset_fullscreen(frame_);
  else
    decor_->set_fullscreen(frame_, nullptr);
  wl_display_flush(display_);
}

// The toplevel goes, and the surface is left without content: unmapped.
void WaylandVideoWindow::Connection::Hide() {
  if (!surface_) return;
  if (frame_) decor_->frame_unref(frame_);
  frame_ = nullptr;
  configured_ = false;
  listening_ = false;
  wl_surface_attach(surface_, nullptr, 0, 0);
  wl_surface_commit(surface_);
  wl_display_flush(display_);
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

void WaylandVideoWindow::Connection::HoldIdle(bool hold) {
  held_ = hold;
  if (hold && !inhibitor_ && surface_ && idle_manager_) {
    inhibitor_ = zwp_idle_inhibit_manager_v1_create_inhibitor(idle_manager_, surface_);
  } else if (!hold && inhibitor_) {
    zwp_idle_inhibitor_v1_destroy(inhibitor_);
    inhibitor_ = nullptr;
  }
  wl_display_flush(display_);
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

WaylandVideoWindow::WaylandVideoWindow(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
WaylandVideoWindow::~WaylandVideoWindow() = default;
void WaylandVideoWindow::Prepare(GstElement* sink) { connection_->Prepare(sink); }
GstElement* WaylandVideoWindow::HandTo(GstElement* pipeline, GstElement* sink, bool) {
  return connection_->HandTo(pipeline, sink);
}
void WaylandVideoWindow::Show(const std::string& title) { connection_->Show(title); }
void WaylandVideoWindow::Hide() { connection_->Hide(); }
int WaylandVideoWindow::fd() const { return connection_->fd(); }
void WaylandVideoWindow::TakeEvents(std::vector<Command>& commands) { connection_->TakeEvents(commands); }
void WaylandVideoWindow::HoldIdle(bool hold) { connection_->HoldIdle(hold); }
