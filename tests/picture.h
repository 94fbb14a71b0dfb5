// What a window shows, as the tests look at it on X (Look::Pixels) and on
// sway (Sway::Pixels), and where on it something is drawn over a picture
// of one colour.
#pragma once

#include <vector>

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB, row by row
};

// A part of a picture, in fractions of its width and height.
struct Area {
  double left, top, right, bottom;
};
// Where subtitles go: the lower part, kept off the edges, where scaling
// blends the picture into what is around it.
inline constexpr Area kLowerPart = {0.03, 0.6, 0.97, 0.97};
// Where the player's answers go: the top left.
inline constexpr Area kTopLeft = {0.02, 0.02, 0.5, 0.4};

// The pixel at the centre, which holds the picture's own colour.
unsigned long Centre(const Picture& picture);

// Whether the centre is the blue of the tests' movies, so that what is
// seen is the picture and not a window still black.
bool ShowsBlue(const Picture& picture);

// The share of the picture's width that the pixels in `area` unlike the
// centre span, from the leftmost to the rightmost; 0 when the area is all
// the picture's own colour.
double MarkedWidth(const Picture& picture, const Area& area);
