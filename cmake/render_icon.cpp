// Renders the program's icon (dist/org.tolvenik.tolvenik.svg) at the sides
// panels use, into a header that the X video window includes: the pixels of
// _NET_WM_ICON, so that the window shows the icon that is installed.
//
//   render_icon SVG HEADER SIDE...
//
// Exits 1, saying why on stderr, when the SVG cannot be read or drawn.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// _NET_WM_ICON's pixels are ARGB without premultiplication; cairo's are
// premultiplied.
unsigned long Unpremultiplied(uint32_t pixel) {
  unsigned alpha = pixel >> 24;
  if (alpha == 0) return 0;
  auto channel = [&](int shift) { return (((pixel >> shift) & 0xff) * 255 + alpha / 2) / alpha; };
  return (unsigned long)alpha << 24 | channel(16) << 16 | channel(8) << 8 | channel(0);
}

bool Render(RsvgHandle* svg, int side, FILE* out) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cairo = cairo_create(surface);
  RsvgRectangle viewport = {0, 0, double(side), double(side)};
  GError* error = nullptr;
  bool drawn = rsvg_handle_render_document(svg, cairo, &viewport, &error);
  if (!drawn) std::fprintf(stderr, "render_icon: %s\n", error->message);
  g_clear_error(&error);
  cairo_surface_flush(surface);
  if (drawn) {
    std::fprintf(out, "    %d, %d,", side, side);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < side; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < side; ++x) std::fprintf(out, "%s0x%08lx,", x % 8 ? " " : "\n    ", Unpremultiplied(row[x]));
    }
    std::fprintf(out, "\n");
  }
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  return drawn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: render_icon SVG HEADER SIDE...\n");
    return 1;
  }
  GError* error = nullptr;
  RsvgHandle* svg = rsvg_handle_new_from_file(argv[1], &error);
  if (!svg) {
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error->message);
    return 1;
  }
  std::string partial = std::string(argv[2]) + ".part";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  std::fprintf(out,
               "// Made at build time from %s by cmake/render_icon.cpp.\n"
               "#pragma once\n\n"
               "// The icon as _NET_WM_ICON holds it: for each size, its width and height,\n"
               "// then its rows of ARGB pixels, each in a long.\n"
               "inline constexpr unsigned long kIconPixels[] = {\n",
               argv[1]);
  bool drawn = true;
  for (int i = 3; i < argc && drawn; ++i) drawn = Render(svg, std::atoi(argv[i]), out);
  std::fprintf(out, "};\n");
  g_object_unref(svg);
  if (std::fclose(out) != 0 || !drawn || std::rename(partial.c_str(), argv[2]) != 0) {
    std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
