#include "linux/graph/wayland_video_window.h"

#include <algorithm>
#include <mutex>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "linux/graph/wayland_window_connection.h"
#include "linux/graph/yuv_converter.h"

namespace {

// The context waylandsink takes the application's display from, as
// gst_wl_display_handle_context_new (libgstwayland-1.0, gstwlcontext.c,
// 1.22) makes it: made here, so that the library, which comes with
// gstreamer1.0-plugins-bad and is only recommended, need not be loaded.
constexpr char kDisplayContextType[] = "GstWlDisplayHandleContextType";
constexpr char kDisplayContextField[] = "display";
// A display name waylandsink cannot connect to, at once: a path through a
// file that is no folder.
constexpr char kNoDisplay[] = "/dev/null/no-compositor";

}  // namespace

void WaylandVideoWindow::Connection::Prepare(GstElement* sink) {
  g_autoptr(GstContext) context = gst_context_new(kDisplayContextType, TRUE);
  gst_structure_set(gst_context_writable_structure(context), kDisplayContextField, G_TYPE_POINTER, display_, nullptr);
  StartWatch();  // the sink starts on the display as it is given it
  gst_element_set_context(sink, context);
  // A sink that could not start on it (the compositor did not answer, and
  // the watch hung up) connects on its own as it opens, to the same
  // compositor, and would wait for it for good: it is given a display it
  // cannot connect to, and fails to open at once.
  if (Lost()) g_object_set(sink, "display", kNoDisplay, nullptr);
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
  holder_ = wl_compositor_create_surface(compositor_);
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
  gst_video_overlay_set_window_handle(overlay, reinterpret_cast<guintptr>(self->holder_));
  PixelSize size = Opening(PictureOf(self->picture_in_), self->box_);
  gst_video_overlay_set_render_rectangle(overlay, 0, 0, std::max(size.width, 1), std::max(size.height, 1));
  gst_message_unref(message);
  return GST_BUS_DROP;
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
