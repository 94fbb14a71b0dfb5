#include "linux/graph/x_video_window.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "linux/common/identity.h"
#include "linux/common/x_connections.h"
#include "linux/graph/yuv_converter.h"
#include "x_window_icon.h"  // generated from dist/org.tolvenik.tolvenik.svg

namespace {

// WM_CLASS: the instance's name, and the program's name as its class.
constexpr char kInstanceName[] = "tolvenik";

// The X protocol carries a window's width and height in 16 bits, and
// coordinates within it in 16 signed bits: 65536 rows reach the server as 0.
constexpr int kLargestSide = 32767;

// How long the window manager is given to say how large a frame it will
// put around the window. It is asked only when it says it answers, and it
// does within a round trip or two; a busy machine has been seen to take
// more than 200 ms, and a window sized without its frame is no longer the
// picture's shape. One that does not answer costs the opening of every
// movie no more than this; one that answers later has the window refitted
// then.
constexpr int kFrameExtentsAnswerMs = 1000;

// What the window hears of itself, besides the frame's answer.
constexpr long kWindowEvents = ExposureMask | StructureNotifyMask | KeyPressMask | ButtonPressMask;

// _NET_WM_STATE's action and source, from EWMH.
constexpr long kNetWmStateToggle = 2;
constexpr long kSourceApplication = 1;

GstBusSyncReply OnSyncMessage(GstBus*, GstMessage* message, gpointer window) {
  return static_cast<XVideoWindow*>(window)->Adopt(message) ? GST_BUS_DROP : GST_BUS_PASS;
}

// `count` 32-bit items of a property from `offset` on; empty when it is not
// there or shorter.
std::vector<long> Cardinals(Display* display, Window window, const char* name, long offset, long count) {
  Atom type;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), offset, count, False, XA_CARDINAL, &type,
                         &format, &items, &left, &data) == Success &&
      format == 32 && items == static_cast<unsigned long>(count)) {
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

// Where the window manager lets windows go on the current desktop, less
// its panels: its size, and its top left corner in `origin`. Without one
// that says (i3 does not), the screen, and `origin` is left alone.
PixelSize WorkArea(Display* display, std::optional<PixelSize>& origin) {
  Window root = DefaultRootWindow(display);
  int screen = DefaultScreen(display);
  std::vector<long> desktop = Cardinals(display, root, "_NET_CURRENT_DESKTOP", 0, 1);
  std::vector<long> work = Cardinals(display, root, "_NET_WORKAREA", desktop.empty() ? 0 : desktop[0] * 4, 4);
  if (work.empty() || work[2] <= 0 || work[3] <= 0)
    return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
  origin = PixelSize{int(work[0]), int(work[1])};
  return {int(work[2]), int(work[3])};
}

// Whether the window manager says it answers `request`; false without one.
bool ManagerSupports(Display* display, const char* request) {
  Atom type;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  bool supported = false;
  Atom wanted = XInternAtom(display, request, False);
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False), 0, 1 << 16,
                         False, XA_ATOM, &type, &format, &items, &left, &data) == Success &&
      format == 32) {
    const long* atoms = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items && !supported; ++i) supported = Atom(atoms[i]) == wanted;
  }
  if (data) XFree(data);
  return supported;
}

Bool IsFrameExtents(Display*, XEvent* event, XPointer atom) {
  return event->type == PropertyNotify && event->xproperty.atom == *reinterpret_cast<Atom*>(atom);
}

// The sizes of the frame the window manager will put around `window`, an
// unmapped window that selects PropertyChangeMask: left, right, top and
// bottom, as _NET_FRAME_EXTENTS has them; none without a window manager
// that answers in time. Openbox and others clamp a framed window to the
// work area by shrinking it, whatever its shape.
std::vector<long> FrameExtents(Display* display, Window window) {
  if (!ManagerSupports(display, "_NET_REQUEST_FRAME_EXTENTS")) return {};
  XEvent request = {};
  request.xclient.type = ClientMessage;
  request.xclient.window = window;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(display);
  Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameExtentsAnswerMs);
  XEvent event;
  while (!XCheckIfEvent(display, &event, IsFrameExtents, reinterpret_cast<XPointer>(&extents))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd readable = {ConnectionNumber(display), POLLIN, 0};
    poll(&readable, 1, int(left.count()));
  }
  std::vector<long> frame = Cardinals(display, window, "_NET_FRAME_EXTENTS", 0, 4);
  for (long side : frame)
    if (side < 0) return {};
  return frame;
}

// The work area `area` less the frame's sides, left, right, top and
// bottom; `area` itself without a frame.
PixelSize LessFrame(PixelSize area, const std::vector<long>& frame) {
  if (frame.size() != 4) return area;
  return {std::max(1, area.width - int(frame[0] + frame[1])), std::max(1, area.height - int(frame[2] + frame[3]))};
}

// What a desktop shows for the window and how it groups it with others:
// its class, the machine and process it belongs to, and its icon.
void SetIdentity(Display* display, Window window) {
  XClassHint names = {const_cast<char*>(kInstanceName), const_cast<char*>(kProgramName)};
  XWMHints hints = {};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMProperties(display, window, nullptr, nullptr, nullptr, 0, nullptr, &hints, &names);
  long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kIconPixels), int(std::size(kIconPixels)));
}

// Raw pictures of any size up to `most`, or of `size` exactly.
GstCaps* CapsUpTo(PixelSize most) {
  return gst_caps_new_simple("video/x-raw", "width", GST_TYPE_INT_RANGE, 1, std::max(most.width, 1), "height",
                             GST_TYPE_INT_RANGE, 1, std::max(most.height, 1), nullptr);
}

// An element of GStreamer's own, not floating; null when it has none.
GstElement* Made(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  return element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr;
}

GstCaps* CapsOf(PixelSize size) {
  return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, size.width, "height", G_TYPE_INT, size.height,
                             nullptr);
}

// The size of the pictures on one of `element`'s pads; 0x0 before it has
// caps.
PixelSize PadPicture(GstElement* element, const char* pad_name) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, pad_name);
  g_autoptr(GstCaps) caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps)) return {0, 0};
  return {info.width, info.height};
}

}  // namespace

// The streaming thread sizes the window, hence XInitThreads.
std::unique_ptr<XVideoWindow> XVideoWindow::Open() {
  if (!XInitThreads()) return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<XVideoWindow> window(new XVideoWindow(display));
  XSetIOErrorExitHandler(display, OnConnectionLost, window.get());
  return window;
}

XVideoWindow::~XVideoWindow() {
  HoldIdle(false);
  if (bus_) {
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_object_unref(bus_);
  }
  if (window_ && !lost_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

// On whichever thread found the connection gone; it stays gone.
void XVideoWindow::OnConnectionLost(Display* display, void* window) {
  static_cast<XVideoWindow*>(window)->lost_ = true;
  ReleaseLostConnection(display);
}

// Made before the sink asks for it, while its size is unknown, and shown
// once prerolled.
GstElement* XVideoWindow::HandTo(GstElement* pipeline, GstElement* sink, bool scales) {
  sink_ = sink;
  work_area_ = WorkArea(display_, work_origin_);
  Window root = DefaultRootWindow(display_);
  unsigned long black = BlackPixel(display_, DefaultScreen(display_));
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, black, black);
  Atom protocol = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  delete_window_ = protocol;
  XSetWMProtocols(display_, window_, &protocol, 1);
  SetIdentity(display_, window_);
  XSelectInput(display_, window_, kWindowEvents | PropertyChangeMask);
  // the window is sized so that its frame fits in the work area too; a
  // manager that answers late is heard in the events
  std::vector<long> frame = FrameExtents(display_, window_);
  frame_pending_ = frame.empty() && ManagerSupports(display_, "_NET_REQUEST_FRAME_EXTENTS");
  work_area_ = LessFrame(work_area_, frame);
  if (!frame_pending_) XSelectInput(display_, window_, kWindowEvents);
  bus_ = gst_element_get_bus(pipeline);
  pipeline_ = pipeline;
  gst_bus_set_sync_handler(bus_, OnSyncMessage, this, nullptr);
  if (scales) return sink;

  // A sink that does not scale draws each picture at its own size, in the
  // middle of its window and on black. The converter scales and converts
  // while the filter lets it: it asks for pictures no larger than the work
  // area (the converter keeps their shape) and, once the window has
  // changed size, for pictures that fill it. Pictures are scaled in the
  // decoder's format and only then converted to the sink's: a picture
  // larger than the window is converted at the window's size, and no
  // picture of the sink's format at the decoder's size is ever made (at
  // 3840x2160, 32 MiB each and four times the conversion's work).
  g_autoptr(GstElement) converter = Made(kYuvConverterName);
  g_autoptr(GstElement) filter = Made("capsfilter");
  if (!filter || !converter) return nullptr;
  g_autoptr(GstCaps) caps = CapsUpTo(work_area_);
  // pictures already sized for what it asked before are still let through
  gst_util_set_object_arg(G_OBJECT(filter), "caps-change-mode", "delayed");
  g_object_set(filter, "caps", caps, nullptr);
  filter_ = filter;
  GstElement* bin = gst_bin_new(nullptr);
  gst_bin_add_many(GST_BIN(bin), converter, filter, sink, nullptr);
  gst_element_link_many(converter, filter, sink, nullptr);
  g_autoptr(GstPad) pad = gst_element_get_static_pad(converter, "sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
  gst_object_unref(sink);  // the bin's now
  return GST_ELEMENT(gst_object_ref_sink(bin));
}

// The sink asks when it is ready to draw. A sink
// that does not scale takes the window's size as the picture's, so the
// window must have the picture's size before it is handed over; the sinks
// that know that size by now say so.
bool XVideoWindow::Adopt(GstMessage* message) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return false;
  // the message comes from playbin's part that stands for the sink
  if (GST_IS_VIDEO_SINK(sink_) && GST_VIDEO_SINK_WIDTH(sink_) > 0 && GST_VIDEO_SINK_HEIGHT(sink_) > 0) {
    PixelSize picture = {GST_VIDEO_SINK_WIDTH(sink_), GST_VIDEO_SINK_HEIGHT(sink_)};
    {
      std::lock_guard<std::mutex> hold(sizes_lock_);
      Resize(Opening(picture, work_area_));
      opened_for_ = picture;
      picture_ = filtered_ = picture;
      sized_ = true;
    }
    XSync(display_, False);
  }
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), window_);
  gst_message_unref(message);
  return true;
}

// For the sinks that scale, the window takes the size of the picture as it
// is meant to be seen, its pixels' aspect ratio applied.
void XVideoWindow::Show(const std::string& title) {
  bool sized;
  {
    std::lock_guard<std::mutex> hold(sizes_lock_);
    sized = sized_;
  }
  PixelSize picture = sized ? PixelSize{0, 0} : PictureOf(sink_);
  if (picture.width > 0 && picture.height > 0) {
    std::lock_guard<std::mutex> hold(sizes_lock_);
    Resize(Opening(picture, work_area_));
    opened_for_ = picture;
  }
  if (sized) FollowTurnedPicture();
  // named only now: until then there is no video window to find
  // in the locale's charset for old window managers, in UTF-8 for the rest
  const char* name = title.c_str();
  Xutf8SetWMProperties(display_, window_, name, name, nullptr, 0, nullptr, nullptr, nullptr);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), int(title.size()));
  XMapWindow(display_, window_);
  XFlush(display_);
}

// Synced, so that the window is off the screen before the sink, on a
// connection of its own, paints it.
void XVideoWindow::Hide() {
  if (!window_ || lost_) return;
  XUnmapWindow(display_, window_);
  XSync(display_, False);
}

// A window that fills the work area fits in one place only, and window
// managers left to place it have put its frame partly off the screen or
// over a panel (fluxbox: the title bar above the screen's top). So it is
// placed itself: its frame in the middle of the work area, which is where
// the frame's top left corner goes under the north-west gravity. A window
// with room to spare is the manager's to place, and so is any window
// where the manager does not say where the work area is: i3 tiles it, or
// centres it when it floats, as it does a window that gives no place.
void XVideoWindow::Resize(PixelSize size) {
  size = {std::clamp(size.width, 1, kLargestSide), std::clamp(size.height, 1, kLargestSide)};
  bool fills = work_origin_ && (size.width >= work_area_.width || size.height >= work_area_.height);
  XSizeHints hints = {};
  hints.flags = PWinGravity;
  hints.win_gravity = NorthWestGravity;
  if (!fills) {
    XSetWMNormalHints(display_, window_, &hints);
    XResizeWindow(display_, window_, size.width, size.height);
    return;
  }
  hints.flags |= PPosition;
  hints.x = work_origin_->width + std::max(0, work_area_.width - size.width) / 2;
  hints.y = work_origin_->height + std::max(0, work_area_.height - size.height) / 2;
  XSetWMNormalHints(display_, window_, &hints);
  XMoveResizeWindow(display_, window_, hints.x, hints.y, size.width, size.height);
}

// A sink that does not scale was sized by its first caps, which come before
// the stream's orientation (a tag); a picture turned upright after them
// has the other shape, and playbin's scaler squeezes it into the window
// until the window, and then the filter, take that shape.
void XVideoWindow::FollowTurnedPicture() {
  g_autoptr(GstElement) turner = nullptr;
  g_object_get(pipeline_, "video-filter", &turner, nullptr);
  PixelSize stored = turner ? PadPicture(turner, "sink") : PixelSize{0, 0};
  PixelSize shown = turner ? PadPicture(turner, "src") : PixelSize{0, 0};
  bool turned = shown.width == stored.height && shown.height == stored.width && shown.width != shown.height;
  if (!turned) return;
  PixelSize opening = Opening(shown, work_area_);
  {
    std::lock_guard<std::mutex> hold(sizes_lock_);
    if (picture_.width <= 0 || (picture_.width < picture_.height) == (shown.width < shown.height)) return;
    picture_ = opening;
  }
  Resize(opening);
}

// For a sink that does not scale: pictures that fill the window, up to
// the screen's size. Another client may make the window far larger than
// any screen (up to the protocol's 32767 a side), and pictures that size
// take gigabytes each, which the scaler cannot have: the run would end.
// What lies past the screen is never seen.
void XVideoWindow::FitFilterTo(PixelSize window) {
  if (!filter_ || window.width <= 0 || window.height <= 0) return;
  int screen = DefaultScreen(display_);
  PixelSize seen = {std::min(window.width, DisplayWidth(display_, screen)),
                    std::min(window.height, DisplayHeight(display_, screen))};
  PixelSize wanted;
  {
    std::lock_guard<std::mutex> hold(sizes_lock_);
    if (picture_.width <= 0) return;
    wanted = Filled(picture_, seen);
    if (wanted == filtered_) return;
    filtered_ = wanted;
  }
  g_autoptr(GstCaps) caps = CapsOf(wanted);
  g_object_set(filter_, "caps", caps, nullptr);
}

// As EWMH has a client ask its window manager; without one, nothing
// happens.
void XVideoWindow::ToggleFullScreen() {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = kNetWmStateToggle;
  event.xclient.data.l[1] = long(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
  event.xclient.data.l[3] = kSourceApplication;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

int XVideoWindow::fd() const { return ConnectionNumber(display_); }

// A window destroyed by another client, or a connection lost, is gone as
// surely as one the user closed.
void XVideoWindow::TakeEvents(std::vector<Command>& commands) {
  while (!lost_ && XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    switch (event.type) {
      case ClientMessage:
        if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window_) commands.push_back(Command::kClose);
        break;
      case DestroyNotify:
        if (event.xdestroywindow.window == window_) {
          window_ = 0;
          commands.push_back(Command::kClose);
        }
        break;
      case KeyPress: {
        KeySym key = XLookupKeysym(&event.xkey, 0);
        KeySym typed = NoSymbol;
        char text[8];
        XLookupString(&event.xkey, text, sizeof text, &typed, nullptr);
        Command command;
        if (!CommandForKey(unsigned(key), unsigned(typed), event.xkey.state & ShiftMask, command)) break;
        if (command == Command::kToggleFullScreen)
          ToggleFullScreen();
        else
          commands.push_back(command);
        break;
      }
      case ButtonPress:
        if (event.xbutton.button == Button1 &&
            click_.Press(unsigned(event.xbutton.time), event.xbutton.x, event.xbutton.y))
          ToggleFullScreen();
        break;
      case ConfigureNotify:
        FitFilterTo({event.xconfigure.width, event.xconfigure.height});
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink_));
        break;
      case Expose:
        if (event.xexpose.count == 0) gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink_));
        break;
      case PropertyNotify:
        if (frame_pending_ && event.xproperty.atom == XInternAtom(display_, "_NET_FRAME_EXTENTS", False))
          TakeLateFrame();
        break;
    }
  }
  if (lost_) commands.push_back(Command::kClose);
}

// A window manager on a busy machine may answer the frame's question only
// after the window has opened, and has then shrunk the framed window into
// the work area, whatever its shape: the window is refitted to the work
// area less the frame.
void XVideoWindow::TakeLateFrame() {
  frame_pending_ = false;
  XSelectInput(display_, window_, kWindowEvents);
  std::vector<long> frame = Cardinals(display_, window_, "_NET_FRAME_EXTENTS", 0, 4);
  for (long side : frame)
    if (side < 0) return;
  std::lock_guard<std::mutex> hold(sizes_lock_);
  work_area_ = LessFrame(work_area_, frame);
  if (frame.size() == 4 && opened_for_.width > 0 && opened_for_.height > 0) Resize(Opening(opened_for_, work_area_));
}

// The screensaver's own timer, which an idle X server runs; a server
// without the extension has no saver to hold off.
void XVideoWindow::HoldIdle(bool hold) {
  if (hold == idle_held_ || lost_) return;
  idle_held_ = hold;
  int event, error;
  if (XScreenSaverQueryExtension(display_, &event, &error)) XScreenSaverSuspend(display_, hold);
  // a saver that came on while the movie opened goes off, as it would for a
  // key pressed
  if (hold) XResetScreenSaver(display_);
  XFlush(display_);
}
