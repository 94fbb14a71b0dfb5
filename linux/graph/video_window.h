// A window of the layer's own that a video sink draws into, on whichever
// display the movie is shown (X or Wayland). The graph's wait watches its
// connection and acts on what the user asks of it; sinks' own windows would
// take no keys, and on Wayland have no name.
#pragma once

#include <string>
#include <vector>

#include "linux/graph/commands.h"

typedef struct _GstElement GstElement;

// A size in pixels, or on Wayland in the surface's coordinates.
struct PixelSize {
  int width;
  int height;
  bool operator==(const PixelSize& other) const { return width == other.width && height == other.height; }
};

// The largest size of `picture`'s shape within `box`, each side at least 1.
PixelSize Filled(PixelSize picture, PixelSize box);

// A picture opens at its own size, unless that does not fit in `box` (not
// when `box` is empty): then filled into it.
PixelSize Opening(PixelSize picture, PixelSize box);

// The sink's picture as it is meant to be seen, its pixels' aspect ratio
// applied; 0x0 before the sink has its caps.
PixelSize PictureOf(GstElement* sink);

// Presses of the first button, told apart as single clicks and the ends of
// double clicks.
class DoubleClick {
 public:
  // True when the press at `time` (the display's milliseconds, which wrap
  // in 32 bits) and (x, y) is the second of a double click.
  bool Press(unsigned time, int x, int y);

 private:
  bool first_ = false;  // a press that may be the first of two
  unsigned time_ = 0;
  int x_ = 0, y_ = 0;
};

class VideoWindow {
 public:
  virtual ~VideoWindow() = default;

  // Gives a new sink what it needs to reach this window's display, before
  // it is opened (taken to READY); nothing for a sink that connects by
  // itself.
  virtual void Prepare(GstElement* sink) = 0;

  // Has `sink` draw into this window once it asks for one on `pipeline`'s
  // bus. Returns, in place of the caller's reference to `sink`, the video
  // sink for playbin: `sink` itself or, when it does not `scale` pictures to
  // its window, `sink` behind what sizes them and converts them to its
  // format, which takes the decoder's pictures as they come. Null, with the
  // caller's reference left as it was, when those cannot be made.
  virtual GstElement* HandTo(GstElement* pipeline, GstElement* sink, bool scales) = 0;

  // Titles the window, gives it the size of the sink's picture (within the
  // screen or output it opens on, its shape kept) and shows it.
  virtual void Show(const std::string& title) = 0;

  // Takes the window off the screen with its last picture, before the sink
  // is stopped: a stopping sink paints its window black.
  virtual void Hide() = 0;

  // The connection's descriptor, readable when events are waiting.
  virtual int fd() const = 0;

  // Handles the events that are waiting, and appends what the user asked
  // for to `commands`, in order. A window closed, destroyed or whose
  // connection is lost gives kClose.
  virtual void TakeEvents(std::vector<Command>& commands) = 0;

  // Holds the screen's blanking and the session's idle off while `hold`.
  virtual void HoldIdle(bool hold) = 0;
};
