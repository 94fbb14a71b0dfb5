// The tests' own X connection, for looking at a window as a desktop does:
// its properties, its size, its pixels.
#pragma once

#include <string>
#include <vector>

#include "linux/graph/x_video_window.h"

class Look {
 public:
  // Connects to `display`; ok() is false when it cannot.
  explicit Look(const std::string& display);
  ~Look();
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  bool ok() const { return display_ != nullptr; }
  unsigned long root() const;

  // A property's 32-bit items (of any type, or CARDINAL when `cardinal`),
  // or its bytes as text; empty when it is not there.
  std::vector<long> Longs(unsigned long window, const char* name, bool cardinal = false) const;
  std::string Text(unsigned long window, const char* name) const;

  // {0, 0} when the window is not there.
  PixelSize Size(unsigned long window) const;

  // Where the window manager lets windows go, else the screen.
  PixelSize WorkArea() const;
  // Its top left corner.
  PixelSize WorkAreaOrigin() const;

  // The window's top left corner on the screen.
  PixelSize Origin(unsigned long window) const;

  // A part of the screen.
  struct Area {
    PixelSize origin;  // its top left corner
    PixelSize size;
  };
  // Where the windows lie that say they are docks (panels and bars).
  std::vector<Area> Docks() const;
  // Maps a window `rows` high along the screen's top, and when `panel`
  // makes it a desktop's panel: a dock whose strut keeps other windows off
  // its rows. It stays while this Look does; its id.
  unsigned long AddWindow(int rows, bool panel);

  // Whether _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN.
  bool FullScreen(unsigned long window) const;

  // The window's pixels as 0xRRGGBB, row by row, and its size; none when
  // it cannot be read (not mapped, or gone).
  std::vector<unsigned long> Pixels(unsigned long window, PixelSize& size) const;

 private:
  Display* display_;
};

// A window id as FindWindows gives it.
unsigned long WindowId(const std::string& window);
