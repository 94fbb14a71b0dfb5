#include "linux/graph/wayland_window_connection.h"

#include <dirent.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <gst/video/video.h>

#include "linux/common/identity.h"
#include "linux/common/loaded_library.h"

const Decor* LoadDecor() {
  static const std::unique_ptr<Decor> decor = []() -> std::unique_ptr<Decor> {
    void* library = OpenLibrary("libdecor-0.so.0");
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
  StopWatch();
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
  HoldPicturesUp();
  // what the user did meanwhile is for the next TakeEvents
  if (!commands_.empty() || Lost()) Signal(wake_);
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
  StopWatch();
  if (!surface_) return;
  if (frame_) decor_->frame_unref(frame_);
  frame_ = nullptr;
  configured_ = false;
  listening_ = false;
  if (held_up_) wl_subsurface_destroy(held_up_);
  held_up_ = nullptr;
  wl_surface_attach(surface_, nullptr, 0, 0);
  wl_surface_commit(surface_);
  wl_display_flush(display_);
}

// libdecor's shadow is a subsurface as big as the window, translucent all
// over, and a subsurface is put above those made before it: made after
// the sink's, it lay over every picture, and the compositor blended the
// whole of it into each (5 ms a picture on weston's pixman renderer). The
// sink's surfaces hang from a holder instead, made a subsurface only now,
// above the decorations; its one black pixel is under the pictures.
void WaylandVideoWindow::Connection::HoldPicturesUp() {
  if (held_up_ || !subcompositor_ || !holder_) return;
  held_up_ = wl_subcompositor_get_subsurface(subcompositor_, holder_, surface_);
  wl_subsurface_set_desync(held_up_);
  if (!holder_pixel_) holder_pixel_ = BlackBuffer({1, 1});
  wl_region* none = wl_compositor_create_region(compositor_);
  wl_surface_set_input_region(holder_, none);  // the pointer is the window's
  wl_region_destroy(none);
  wl_surface_attach(holder_, holder_pixel_, 0, 0);
  wl_surface_damage(holder_, 0, 0, 1, 1);
  wl_surface_commit(holder_);
  wl_surface_commit(surface_);
  wl_display_flush(display_);
}
