// Stand-in until the Wayland window lands.
#pragma once

#include <memory>

#include "linux/video_window.h"

class WaylandVideoWindow : public VideoWindow {
 public:
  static std::unique_ptr<WaylandVideoWindow> Open() { return nullptr; }
};
