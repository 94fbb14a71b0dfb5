// The Wayland video window's connection to its compositor, and what its
// rooms share: the connection and its reading thread
// (wayland_connection.cpp), the registry and outputs (wayland_outputs.cpp),
// the seats' keyboards and pointers (wayland_seats.cpp), libdecor's frame
// and the window's size (wayland_frame.cpp), and the picture bin handed to
// waylandsink with the idle inhibitor (wayland_video_window.cpp).
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <libdecor.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include "linux/common/wayland_connections.h"
#include "linux/graph/wayland_video_window.h"

using Clock = std::chrono::steady_clock;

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

// Null when libdecor or a part of it is missing.
const Decor* LoadDecor();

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

// Null when xkbcommon or a part of it is missing.
const Xkb* LoadXkb();

// libdecor 0.1.1 without a plugin to draw with falls back on one that says
// so on stderr and crashes when asked where the content starts, whether or
// not the compositor decorates: a window is made only where it finds one.
// It looks in LIBDECOR_PLUGIN_DIR, else in the folder it was built with,
// and loads every "*.so" there; a file of that name is taken as a plugin,
// so that libdecor and the plugin's own libraries are loaded only for a
// window that shows.
bool DecorationPluginThere();

inline void Signal(int fd) {
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;  // an eventfd only fails when its counter would overflow
}

inline void Drain(int fd) {
  uint64_t count;
  ssize_t got = read(fd, &count, sizeof count);
  (void)got;  // EAGAIN: nothing was signalled
}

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
  void HoldPicturesUp();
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
  wl_subcompositor* subcompositor_ = nullptr;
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

  // The watch on the compositor while the sink starts on the connection
  // (StartWatch to StopWatch), on a thread and an event queue of its own.
  void StartWatch();
  void StopWatch();
  void Watch();
  std::thread watch_;
  wl_event_queue* watch_queue_ = nullptr;
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  bool watch_stopping_ = false;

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
  // the sink's surfaces are made on this one, put above the decorations
  // once they are made
  wl_surface* holder_ = nullptr;
  wl_subsurface* held_up_ = nullptr;
  wl_buffer* holder_pixel_ = nullptr;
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
