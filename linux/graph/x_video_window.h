// The window the X video sinks draw into, with its display connection. The
// X sinks' own windows are watched by a thread that polls every 50 ms, and
// stopping it costs as much at the end of every movie; this one is watched
// by the graph's own wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "linux/graph/video_window.h"

typedef struct _XDisplay Display;
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

class XVideoWindow final : public VideoWindow {
 public:
  // Connects to the X display the environment names; null when there is
  // none, or it cannot be reached.
  static std::unique_ptr<XVideoWindow> Open();
  ~XVideoWindow() override;
  XVideoWindow(const XVideoWindow&) = delete;
  XVideoWindow& operator=(const XVideoWindow&) = delete;

  Display* display() const { return display_; }

  // The X sinks open connections of their own.
  void Prepare(GstElement*) override {}

  // Makes the window, unnamed and unmapped. The sink must be an X sink
  // that leaves the window's events to it; one that does not scale gets
  // its pictures at the window's size, scaled and then converted to its
  // format, from a bin around it.
  GstElement* HandTo(GstElement* pipeline, GstElement* sink, bool scales) override;

  // On the streaming thread: gives the window to the sink when `message`
  // is its request for one, and then takes the message; false for any other.
  bool Adopt(GstMessage* message);

  // Within the screen's work area, with the frame the window manager
  // said it puts around the window; one that fills the work area is
  // placed in its middle, frame and all.
  void Show(const std::string& title) override;
  void Hide() override;
  int fd() const override;
  // Escape, q and the close box close the window.
  void TakeEvents(std::vector<Command>& commands) override;
  void HoldIdle(bool hold) override;

 private:
  explicit XVideoWindow(Display* display) : display_(display) {}
  static void OnConnectionLost(Display* display, void* window);
  void Resize(PixelSize size);
  void FitFilterTo(PixelSize window);
  void FollowTurnedPicture();
  void ToggleFullScreen();
  void TakeLateFrame();

  Display* display_;
  unsigned long window_ = 0;
  unsigned long delete_window_ = 0;  // the WM_DELETE_WINDOW atom
  GstElement* sink_ = nullptr;       // owned by the pipeline
  GstElement* filter_ = nullptr;     // the size a sink that does not scale is given; owned by the pipeline
  GstBus* bus_ = nullptr;
  GstElement* pipeline_ = nullptr;  // the caller's, which outlives the window's use
  // The work area and the picture the window was opened for are read and
  // written by Adopt too, so under sizes_lock_ once the sink has the window.
  PixelSize work_area_ = {0, 0};   // less the window manager's frame
  bool frame_pending_ = false;     // the manager has not yet said how large its frame is
  PixelSize opened_for_ = {0, 0};  // the picture the window was opened for
  // The work area's top left corner, where the manager says where it is.
  std::optional<PixelSize> work_origin_;
  bool idle_held_ = false;
  // Adopt writes the picture's sizes on the streaming thread, and Show and
  // the events read and change them on the graph's: GStreamer's own locks
  // happen to order the two today (the sink asks for its window before the
  // preroll ends), but nothing promises it, so the lock does.
  std::mutex sizes_lock_;
  PixelSize picture_ = {0, 0};     // as the sink was first given it, with the filter's sizing
  PixelSize filtered_ = {0, 0};    // what the filter asks for now
  bool sized_ = false;             // by the sink, on the streaming thread
  std::atomic<bool> lost_{false};  // the connection, on any thread
  DoubleClick click_;
};
