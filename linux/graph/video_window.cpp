#include "linux/graph/video_window.h"

#include <algorithm>
#include <cstdlib>

#include <X11/keysym.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

// Two presses this close in time and place are a double click: GTK's
// defaults.
constexpr unsigned kDoubleClickMs = 400;
constexpr int kDoubleClickPixels = 5;

// a * b / c, rounded, at least 1.
int Scaled(int a, int b, int c) { return std::max<gint64>(1, (gint64(a) * b + c / 2) / c); }

}  // namespace

bool DoubleClick::Press(unsigned time, int x, int y) {
  bool second = first_ && unsigned(time - time_) <= kDoubleClickMs && std::abs(x - x_) <= kDoubleClickPixels &&
                std::abs(y - y_) <= kDoubleClickPixels;
  first_ = !second;
  time_ = time;
  x_ = x;
  y_ = y;
  return second;
}

PixelSize Filled(PixelSize picture, PixelSize box) {
  if (gint64(picture.width) * box.height <= gint64(picture.height) * box.width)
    return {Scaled(picture.width, box.height, picture.height), box.height};
  return {box.width, Scaled(picture.height, box.width, picture.width)};
}

PixelSize Opening(PixelSize picture, PixelSize box) {
  if (box.width <= 0 || box.height <= 0 || (picture.width <= box.width && picture.height <= box.height)) return picture;
  return Filled(picture, box);
}

PixelSize PictureOf(GstElement* sink) {
  PixelSize size = {0, 0};
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  g_autoptr(GstCaps) caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps)) {
    size = {info.width, info.height};
    if (info.par_n > info.par_d)
      size.width = int(gint64(size.width) * info.par_n / info.par_d);
    else if (info.par_n > 0 && info.par_n < info.par_d)
      size.height = int(gint64(size.height) * info.par_d / info.par_n);
  }
  return size;
}

// The keys other players answer, with the same meanings, so that a user's
// hands need learn nothing new; README's and the manual's key tables say
// the same.
namespace {

enum class Shift { kAny, kUp, kDown };

struct Key {
  unsigned keysym;
  bool typed;  // matched against what the key types, not the key itself
  Shift shift;
  Command command;
};

constexpr Key kKeys[] = {
    {XK_Escape, false, Shift::kAny, Command::kClose},
    {XK_q, false, Shift::kAny, Command::kClose},
    {XK_space, false, Shift::kAny, Command::kTogglePause},
    {XK_Left, false, Shift::kUp, Command::kSeekBack},
    {XK_Right, false, Shift::kUp, Command::kSeekForward},
    {XK_Left, false, Shift::kDown, Command::kSeekBackLong},
    {XK_Right, false, Shift::kDown, Command::kSeekForwardLong},
    {XK_Up, false, Shift::kAny, Command::kVolumeUp},
    {XK_0, false, Shift::kAny, Command::kVolumeUp},
    {XK_Down, false, Shift::kAny, Command::kVolumeDown},
    {XK_9, false, Shift::kAny, Command::kVolumeDown},
    {XK_m, false, Shift::kAny, Command::kToggleMute},
    {XK_numbersign, true, Shift::kAny, Command::kNextAudio},
    {XK_j, false, Shift::kAny, Command::kNextSubtitles},
    {XK_v, false, Shift::kAny, Command::kToggleSubtitles},
    {XK_o, false, Shift::kAny, Command::kShowPosition},
};

}  // namespace

bool CommandForKey(unsigned keysym, unsigned typed, bool shift, Command& command) {
  for (const Key& key : kKeys) {
    if ((key.typed ? typed : keysym) != key.keysym) continue;
    if ((key.shift == Shift::kUp && shift) || (key.shift == Shift::kDown && !shift)) continue;
    command = key.command;
    return true;
  }
  return false;
}
