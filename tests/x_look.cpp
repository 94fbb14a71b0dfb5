/*
 * Looks at X11 windows over one connection, opened in the constructor and closed in the
 * destructor. Property reads go through one helper that passes the raw items to a callback, and
 * the work area, dock and full-screen checks build on the resulting lists. Nothing is cached: each
 * query asks the server again, so two calls can see different states. The queries need an open
 * connection, so ok() has to be checked first.
 */
#include "tests/x_look.h"

#include <cstdlib>
#include <functional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// `take` runs only when the property could be read, so a caller's result stays empty otherwise.
// The data is freed right after, so `take` has to copy what it keeps.
void Read(Display* display, Window window, const char* name, Atom type,
          const std::function<void(int, unsigned long, unsigned char*)>& take) {
  Atom got;
  int format;
  unsigned long items = 0, left;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4 MiB are read. A property of a type other than the
  // one asked for comes back with zero items.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, type, &got, &format,
                         &items, &left, &data) == Success &&
      data)
    take(format, items, data);
  if (data) XFree(data);
}

}  // namespace

Look::Look(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

Look::~Look() {
  if (display_) XCloseDisplay(display_);
}

unsigned long Look::root() const { return DefaultRootWindow(display_); }

std::vector<long> Look::Longs(unsigned long window, const char* name, bool cardinal) const {
  std::vector<long> values;
  Read(display_, window, name, cardinal ? XA_CARDINAL : AnyPropertyType,
       [&](int format, unsigned long items, unsigned char* data) {
         // Xlib hands out format 32 items as C longs, even where a long has 64 bits, hence the
         // cast to long and not to a 32-bit type.
         if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
       });
  return values;
}

std::string Look::Text(unsigned long window, const char* name) const {
  std::string text;
  Read(display_, window, name, AnyPropertyType, [&](int format, unsigned long items, unsigned char* data) {
    if (format == 8) text.assign(reinterpret_cast<char*>(data), items);
  });
  return text;
}

PixelSize Look::Size(unsigned long window) const {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
  return {attributes.width, attributes.height};
}

PixelSize Look::WorkArea() const {
  // The list holds x, y, width and height for each desktop in turn; the first desktop's are used.
  // With 0, 30, 1024, 738 the size is {1024, 738} and the origin {0, 30}.
  std::vector<long> area = Longs(root(), "_NET_WORKAREA", true);
  if (area.size() >= 4) return {int(area[2]), int(area[3])};
  return {DisplayWidth(display_, 0), DisplayHeight(display_, 0)};
}

PixelSize Look::WorkAreaOrigin() const {
  std::vector<long> area = Longs(root(), "_NET_WORKAREA", true);
  if (area.size() >= 4) return {int(area[0]), int(area[1])};
  return {0, 0};
}

PixelSize Look::Origin(unsigned long window) const {
  int x = 0, y = 0;
  Window child;
  // A window's own x and y are relative to its parent, which may be a manager's frame, so its
  // corner is translated to the root instead.
  XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
  return {x, y};
}

std::vector<Look::Area> Look::Docks() const {
  Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  std::vector<Area> docks;
  // window managers put docks in frames of their own, as they do windows
  std::function<void(Window)> visit = [&](Window window) {
    for (long type : Longs(window, "_NET_WM_WINDOW_TYPE"))
      if (Atom(type) == dock) {
        XWindowAttributes attributes;
        // IsViewable also requires every ancestor to be mapped, so a dock inside a hidden frame is
        // left out.
        if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable)
          docks.push_back({Origin(window), {attributes.width, attributes.height}});
      }
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) visit(children[i]);
    if (children) XFree(children);
  };
  visit(root());
  return docks;
}

unsigned long Look::AddWindow(int rows, bool panel) {
  int width = DisplayWidth(display_, DefaultScreen(display_));
  Window window = XCreateSimpleWindow(display_, root(), 0, 0, width, rows, 0, 0, 0x808080);
  // where it asks to be, as panels do: managers place a window that does
  // not say, docks too
  XSizeHints hints = {};
  hints.flags = USPosition | PPosition;
  XSetWMNormalHints(display_, window, &hints);
  if (panel) {
    Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    // The type and struts are set before the window is mapped, so that a manager finds them when
    // it first handles the window.
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    // left, right, top, bottom, then where along each edge: the top's
    // whole width
    long strut[12] = {0, 0, rows, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    // With 30 rows on a screen 1024 wide this reserves 30 at the top from x 0 to 1023, the end
    // being inclusive. The older _NET_WM_STRUT below takes just the first four values.
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
  }
  XMapWindow(display_, window);
  // Requests wait in Xlib's buffer; without the flush the window might not appear until a later
  // call.
  XFlush(display_);
  return window;
}

bool Look::FullScreen(unsigned long window) const {
  Atom full = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
  for (long state : Longs(window, "_NET_WM_STATE"))
    if (Atom(state) == full) return true;
  return false;
}

std::vector<unsigned long> Look::Pixels(unsigned long window, PixelSize& size) const {
  std::vector<unsigned long> pixels;
  size = Size(window);
  XImage* image =
      size.width > 0 ? XGetImage(display_, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap) : nullptr;
  // `size` is already set here, so it can be nonzero while the list is empty.
  if (!image) return pixels;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return pixels;
}

// Reads decimal only; text that does not start with a number gives 0.
unsigned long WindowId(const std::string& window) { return std::strtoul(window.c_str(), nullptr, 10); }
