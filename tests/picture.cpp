/*
 * Measures how far something drawn over a picture of one colour reaches, by comparing pixels with
 * the one at the centre, which must therefore stay uncovered.
 */
#include "tests/picture.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Decoding and scaling move a colour by a few steps; text and its outline
// are far from the picture's colour in at least one channel.
constexpr int kUnlike = 64;

// A difference of exactly 64 still counts as alike: against black, 0x400000 is alike and 0x410000
// is not.
bool Unlike(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > kUnlike) return true;
  return false;
}

}  // namespace

unsigned long Centre(const Picture& picture) {
  if (picture.pixels.empty()) return 0;
  return picture.pixels[size_t(picture.height / 2) * picture.width + picture.width / 2];
}

bool ShowsBlue(const Picture& picture) {
  unsigned long centre = Centre(picture);
  return !picture.pixels.empty() && (centre >> 16) < 0x40 && ((centre >> 8) & 0xff) < 0x40 && (centre & 0xff) > 0xc0;
}

double MarkedWidth(const Picture& picture, const Area& area) {
  if (picture.pixels.empty()) return 0;
  const unsigned long own = Centre(picture);
  const int left = int(area.left * picture.width), right = int(area.right * picture.width);
  const int top = int(area.top * picture.height), bottom = int(area.bottom * picture.height);
  // Starting with `last` below `first` makes an area without marks give 0. Marks from x = 40 to 79
  // in a picture 160 wide give 40 / 160 = 0.25.
  int first = right, last = left - 1;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x)
      if (Unlike(picture.pixels[size_t(y) * picture.width + x], own)) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
  return last < first ? 0 : double(last - first + 1) / picture.width;
}
