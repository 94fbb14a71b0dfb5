#include "linux/video_window.h"

#include <initializer_list>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "linux/x_connections.h"

namespace {

// As on Windows.
constexpr char kTitle[] = "ActiveMovie Window";

GstBusSyncReply OnSyncMessage(GstBus*, GstMessage* message, gpointer window) {
  return static_cast<VideoWindow*>(window)->Adopt(message) ? GST_BUS_DROP : GST_BUS_PASS;
}

}  // namespace

// The streaming thread sizes the window, hence XInitThreads.
std::unique_ptr<VideoWindow> VideoWindow::Open() {
  if (!XInitThreads()) return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<VideoWindow> window(new VideoWindow(display));
  XSetIOErrorExitHandler(display, OnConnectionLost, window.get());
  return window;
}

VideoWindow::~VideoWindow() {
  if (bus_) {
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_object_unref(bus_);
  }
  if (window_ && !lost_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

// On whichever thread found the connection gone; it stays gone.
void VideoWindow::OnConnectionLost(Display* display, void* window) {
  static_cast<VideoWindow*>(window)->lost_ = true;
  ReleaseLostConnection(display);
}

// Made before the sink asks for it, while its size is unknown, and shown
// once prerolled.
void VideoWindow::HandTo(GstElement* pipeline, GstElement* sink) {
  sink_ = sink;
  Window root = DefaultRootWindow(display_);
  unsigned long black = BlackPixel(display_, DefaultScreen(display_));
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, black, black);
  Atom protocol = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  delete_window_ = protocol;
  XSetWMProtocols(display_, window_, &protocol, 1);
  XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
  for (const char* name : {"handle-events", "handle-expose"})
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name)) g_object_set(sink, name, FALSE, nullptr);
  bus_ = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus_, OnSyncMessage, this, nullptr);
}

// The sink asks when it is ready to draw. A sink
// that does not scale takes the window's size as the picture's, so the
// window must have the picture's size before it is handed over; the sinks
// that know that size by now say so.
bool VideoWindow::Adopt(GstMessage* message) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return false;
  // the message comes from playbin's part that stands for the sink
  if (GST_IS_VIDEO_SINK(sink_) && GST_VIDEO_SINK_WIDTH(sink_) > 0 && GST_VIDEO_SINK_HEIGHT(sink_) > 0) {
    XResizeWindow(display_, window_, GST_VIDEO_SINK_WIDTH(sink_), GST_VIDEO_SINK_HEIGHT(sink_));
    XSync(display_, False);
    sized_ = true;
  }
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), window_);
  gst_message_unref(message);
  return true;
}

// For the sinks that scale, the window takes the size of the picture as it
// is meant to be seen, its pixels' aspect ratio applied.
void VideoWindow::Show() {
  GstPad* pad = sized_ ? nullptr : gst_element_get_static_pad(sink_, "sink");
  GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps)) {
    gint width = info.width, height = info.height;
    if (info.par_n > info.par_d)
      width = gint(gint64(width) * info.par_n / info.par_d);
    else if (info.par_n > 0 && info.par_n < info.par_d)
      height = gint(gint64(height) * info.par_d / info.par_n);
    XResizeWindow(display_, window_, width, height);
  }
  if (caps) gst_caps_unref(caps);
  if (pad) gst_object_unref(pad);
  // named only now: until then there is no video window to find
  XStoreName(display_, window_, kTitle);
  XMapWindow(display_, window_);
  XFlush(display_);
}

int VideoWindow::fd() const { return ConnectionNumber(display_); }

// A window destroyed by another client, or a connection lost, is gone as
// surely as one the user closed.
bool VideoWindow::TakeEvents() {
  bool closed = false;
  while (!lost_ && XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window_) {
      closed = true;
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
      window_ = 0;
      closed = true;
    } else if ((event.type == Expose && event.xexpose.count == 0) || event.type == ConfigureNotify) {
      gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink_));
    }
  }
  return closed || lost_;
}
