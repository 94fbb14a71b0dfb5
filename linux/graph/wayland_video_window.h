// The window waylandsink draws into on a Wayland compositor, on a
// connection of the layer's own that the sink is given too. The sink's own
// window has no title, no app_id, takes no keys and, on a socket that
// never answers, its first roundtrip waits for good; this one is named,
// decorated (by the compositor where it offers, else by libdecor), takes
// keys and double clicks, and gives a compositor that does not answer
// kCompositorAnswer (1 s).
//
// The sink reads the same connection on a thread of its own, and would
// take this window's events off the socket without waking the graph's
// wait; a thread of the window's own reads with it, and makes fd()
// readable only when this window has events waiting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "linux/graph/video_window.h"

class WaylandVideoWindow final : public VideoWindow {
 public:
  // Connects to the compositor WAYLAND_DISPLAY names (a path, or a name in
  // XDG_RUNTIME_DIR) and waits for its first answers. Null when nothing is
  // named, the socket refuses, the compositor does not answer within
  // kCompositorAnswer or answers as something else, or lacks what a window
  // and waylandsink need (wl_compositor, wl_subcompositor, wl_shm,
  // xdg_wm_base).
  static std::unique_ptr<WaylandVideoWindow> Open();
  // Disconnects last: the pipeline, and the sink with it, must be gone.
  ~WaylandVideoWindow() override;
  WaylandVideoWindow(const WaylandVideoWindow&) = delete;
  WaylandVideoWindow& operator=(const WaylandVideoWindow&) = delete;

  // Gives the sink this window's connection in a GstContext, so that it
  // makes none of its own when it is taken to READY.
  void Prepare(GstElement* sink) override;
  // Makes the window's surface, without a role yet, and hands it to the
  // sink when it asks on `pipeline`'s bus. Returns `sink`: waylandsink
  // scales pictures to the window itself.
  GstElement* HandTo(GstElement* pipeline, GstElement* sink, bool scales) override;
  // Loads libdecor (the first time), asks the compositor where a window
  // fits (configure_bounds, where it has them), decorates the surface,
  // titles it `title` with the app_id org.tolvenik.tolvenik, sizes it to
  // the picture within that room (else the smallest output, less the
  // compositor's frame) and maps it; returns once the compositor has
  // configured it, each wait given kCompositorAnswer at most.
  void Show(const std::string& title) override;
  // Unmaps the window, flushed: the sink's later requests, on the same
  // connection, are handled after.
  void Hide() override;
  int fd() const override;
  // Never blocks. Gives kClose once for the window closed by the
  // compositor or the user, and once when the connection is lost.
  void TakeEvents(std::vector<Command>& commands) override;
  // An idle inhibitor on the surface while held, where the compositor has
  // zwp_idle_inhibit_manager_v1.
  void HoldIdle(bool hold) override;

 private:
  class Connection;
  explicit WaylandVideoWindow(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};
