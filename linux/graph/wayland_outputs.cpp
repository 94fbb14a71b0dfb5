#include "linux/graph/wayland_window_connection.h"

#include <algorithm>
#include <cstring>

namespace {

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

}  // namespace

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
  } else if (is(wl_subcompositor_interface.name) && !self->subcompositor_) {
    self->has_subcompositor_ = true;
    self->subcompositor_ = static_cast<wl_subcompositor*>(bind(&wl_subcompositor_interface, 1));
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
