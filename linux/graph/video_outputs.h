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
  GstElement* sink = nullptr;   // for playbin, the caller's reference
  GstElement* words = nullptr;  // the text overlay in the pictures' way, owned by playbin; null for none
};

// The first output that opens here, its sink drawing into a window of the
// layer's own on `pipeline`; an output that cannot be made (its plugin
// missing, its display refusing, its window failing) gives way to the next.
// Pictures are turned the way the stream says is up, and pass a text
// overlay for the player's words on their way to the sink. Neither window
// nor sink when none opens.
VideoOutput OpenVideoOutput(GstElement* pipeline);
