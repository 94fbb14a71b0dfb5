/* Watches an X screen and prints the time (seconds since the epoch, as
 * bash's EPOCHREALTIME) at which the first picture appears: the first
 * drawing anywhere on the screen that is not black. Windows start black
 * (and the bench's Xvfb has a black root), so this is the moment a viewer
 * would see the movie, whatever the player draws with.
 *
 *   first-picture SECONDS
 *
 * Prints "ready" once it watches, then the time, and exits 0; exits 1 with
 * nothing more printed when no picture came within SECONDS.
 *
 * Built by bench/run.sh: cc -O2 first-picture.c -lX11 -lXdamage */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

/* A channel above this is not black; video black is 16 of 255. */
enum { kBlackLevel = 40 };

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

/* True when the row at `y` from `x` to `x + width` has a pixel that is not
 * black. */
static int row_has_picture(Display* display, Window root, int x, int y, int width) {
  XImage* image = XGetImage(display, root, x, y, (unsigned)width, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  int found = 0;
  for (int i = 0; i < width && !found; ++i) {
    unsigned long pixel = XGetPixel(image, i, 0);
    unsigned long red = (pixel & image->red_mask) >> __builtin_ctzl(image->red_mask);
    unsigned long green = (pixel & image->green_mask) >> __builtin_ctzl(image->green_mask);
    unsigned long blue = (pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
    found = red > kBlackLevel || green > kBlackLevel || blue > kBlackLevel;
  }
  XDestroyImage(image);
  return found;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 30;
  Display* display = XOpenDisplay(NULL);
  int event_base, error_base;
  if (!display || !XDamageQueryExtension(display, &event_base, &error_base)) {
    fprintf(stderr, "first-picture: no display with the DAMAGE extension\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);
  int screen_width = DisplayWidth(display, DefaultScreen(display));
  int screen_height = DisplayHeight(display, DefaultScreen(display));
  /* damage to the root window covers what is drawn in every window on it */
  XDamageCreate(display, root, XDamageReportRawRectangles);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  struct timeval start;
  gettimeofday(&start, NULL);
  struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != event_base + XDamageNotify) continue;
      struct timeval now;
      gettimeofday(&now, NULL);
      XDamageNotifyEvent* damage = (XDamageNotifyEvent*)&event;
      int x = damage->area.x, y = damage->area.y;
      int width = damage->area.width, height = damage->area.height;
      if (x < 0) width += x, x = 0;
      if (y < 0) height += y, y = 0;
      if (x + width > screen_width) width = screen_width - x;
      if (y + height > screen_height) height = screen_height - y;
      if (width <= 0 || height <= 0) continue;
      int found = 0;
      for (int part = 1; part <= 3 && !found; ++part)
        found = row_has_picture(display, root, x, y + height * part / 4, width);
      if (found) {
        printf("%ld.%06ld\n", (long)now.tv_sec, (long)now.tv_usec);
        return 0;
      }
    }
    struct timeval now;
    gettimeofday(&now, NULL);
    double left = seconds - (now.tv_sec - start.tv_sec) - (now.tv_usec - start.tv_usec) / 1e6;
    if (left <= 0) return 1;
    poll(&connection, 1, (int)(left * 1000) + 1);
  }
}
