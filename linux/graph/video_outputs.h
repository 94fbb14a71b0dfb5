// Where the pictures go: the outputs the layer knows, each with how to tell
// it can be used here and what it can do, tried in one order. Playbin's own
// choice would probe every sink it has, and without a display some of those
// crash or hang.
#pragma once

#include <memory>

#include "linux/graph/video_window.h"

typedef struct _GstElement GstElement;

struct VideoOutput {
  std::unique_ptr<VideoWindow> window;
  GstElement* sink = nullptr;  // for playbin, the caller's reference
  bool converts = false;       // the sink sizes and converts pictures itself: playbin is to do neither
};

// The first output that opens here, its sink drawing into a window of the
// layer's own on `pipeline`; an output that cannot be made (its plugin
// missing, its display refusing, its window failing) gives way to the next.
// Pictures are turned the way the stream says is up. Neither window nor
// sink when none opens.
VideoOutput OpenVideoOutput(GstElement* pipeline);
