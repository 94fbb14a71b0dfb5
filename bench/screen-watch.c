/* Watches an X screen while a player runs on it, from outside the player:
 * the time (seconds since the epoch, as bash's EPOCHREALTIME) at which the
 * first picture appears, the first drawing anywhere on the screen that is
 * not black (windows start black, and the bench's Xvfb has a black root),
 * and how many pictures were drawn in all. The player pays nothing for
 * either: the X server reports what it drew to this client, which runs on
 * cores of its own.
 *
 *   screen-watch SECONDS
 *
 * Prints "ready" once it watches; when SECONDS have passed or it is sent
 * SIGTERM, "first TIME" (when a picture came) and "pictures N", and exits 0.
 *
 * Pictures are counted by what reaches the screen, whatever a player draws
 * with (X images whole or in strips, OpenGL through the CPU): once drawings
 * since the last picture cover as much as the area drawn into since the
 * first one, the screen holds a new picture. A redraw of the same picture,
 * on an Expose or when playback starts, counts as one more: the bench's
 * table gives every player's count on a clip all of them show whole. (Telling
 * redraws apart by what is on the screen would need the screen read at each
 * picture, and a watcher that lags behind the server would read a later one.)
 *
 * Built by bench/run.sh: cc -O2 screen-watch.c -lX11 -lXdamage */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

/* A channel above this is not black; video black is 16 of 255. */
enum { kBlackLevel = 40 };

static volatile sig_atomic_t stopped = 0;

static void on_term(int signal_number) {
  (void)signal_number;
  stopped = 1;
}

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
    fprintf(stderr, "screen-watch: no display with the DAMAGE extension\n");
    return 2;
  }
  struct sigaction action = {0};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);
  int screen_width = DisplayWidth(display, DefaultScreen(display));
  int screen_height = DisplayHeight(display, DefaultScreen(display));
  /* damage to the root window covers what is drawn in every window on it */
  XDamageCreate(display, root, XDamageReportRawRectangles);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  struct timeval start, first = {0, 0};
  gettimeofday(&start, NULL);
  long pictures = 0, covered = 0;
  int left = screen_width, top = screen_height, right = 0, bottom = 0;
  struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
  while (!stopped) {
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
      if (first.tv_sec == 0) {
        int found = 0;
        for (int part = 1; part <= 3 && !found; ++part)
          found = row_has_picture(display, root, x, y + height * part / 4, width);
        if (found) first = now;
      }
      if (first.tv_sec == 0) continue;
      if (x < left) left = x;
      if (y < top) top = y;
      if (x + width > right) right = x + width;
      if (y + height > bottom) bottom = y + height;
      covered += (long)width * height;
      /* nine tenths: a strip may fall just outside, or be clipped */
      if (10 * covered < 9L * (right - left) * (bottom - top)) continue;
      covered = 0;
      ++pictures;
    }
    struct timeval now;
    gettimeofday(&now, NULL);
    double remaining = seconds - (now.tv_sec - start.tv_sec) - (now.tv_usec - start.tv_usec) / 1e6;
    if (remaining <= 0) break;
    poll(&connection, 1, (int)(remaining * 1000) + 1);
  }
  if (first.tv_sec != 0) printf("first %ld.%06ld\n", (long)first.tv_sec, (long)first.tv_usec);
  printf("pictures %ld\n", pictures);
  return 0;
}
