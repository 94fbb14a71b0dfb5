/*
 * Tells double clicks from single ones and sizes pictures: PictureOf reads the sink's current
 * caps, and Opening shrinks a picture through Filled when it exceeds the box. Only DoubleClick
 * keeps state between calls.
 */
#include "linux/graph/video_window.h"

#include <algorithm>
#include <cstdlib>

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
  // Unsigned subtraction survives the clock's wrap: 0x40 - 0xffffff00 is 320 ms.
  bool second = first_ && unsigned(time - time_) <= kDoubleClickMs && std::abs(x - x_) <= kDoubleClickPixels &&
                std::abs(y - y_) <= kDoubleClickPixels;
  // A second press cannot also begin another pair.
  first_ = !second;
  time_ = time;
  x_ = x;
  y_ = y;
  return second;
}

PixelSize Filled(PixelSize picture, PixelSize box) {
  // Cross-multiplied in 64 bits to compare shapes without division: 1920x1080 in 1000x1000 is the
  // wider, giving 1000x563.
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
    // One side grows and neither shrinks: 720x576 at 16/15 becomes 768x576, 720x480 at 8/9 becomes
    // 720x540.
    if (info.par_n > info.par_d)
      size.width = int(gint64(size.width) * info.par_n / info.par_d);
    else if (info.par_n > 0 && info.par_n < info.par_d)
      size.height = int(gint64(size.height) * info.par_d / info.par_n);
  }
  return size;
}
