// The window the X video sinks draw into, with its display connection. The
// X sinks' own windows are watched by a thread that polls every 50 ms, and
// stopping it costs as much at the end of every movie; this one is watched
// by the graph's own wait.
#pragma once

#include <atomic>
#include <memory>

typedef struct _XDisplay Display;
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

struct PixelSize {
  int width;
  int height;
};

class VideoWindow {
 public:
  // Connects to the X display the environment names; null when there is
  // none, or it cannot be reached.
  static std::unique_ptr<VideoWindow> Open();
  ~VideoWindow();
  VideoWindow(const VideoWindow&) = delete;
  VideoWindow& operator=(const VideoWindow&) = delete;

  Display* display() const { return display_; }

  // Makes the window, unnamed and unmapped, and hands it to `sink` when the
  // sink asks for one on `pipeline`'s bus. The sink must be an X sink that
  // leaves the window's events to it.
  // Returns, in place of the caller's reference to `sink`, the video sink
  // for playbin: `sink` itself, or for a sink that draws pictures only at
  // their own size, `sink` behind a filter that sizes them to the window.
  GstElement* HandTo(GstElement* pipeline, GstElement* sink);

  // On the streaming thread: gives the window to the sink when `message`
  // is its request for one, and then takes the message; false for any other.
  bool Adopt(GstMessage* message);

  // Names the window, gives it the size of the sink's picture (within the
  // screen's work area) and maps it.
  void Show();

  // Takes the window off the screen with its last picture, before the sink
  // is stopped: a stopping sink paints its window black.
  void Hide();

  // The connection's descriptor, readable when events are waiting.
  int fd() const;

  // Handles the events that are waiting; true when the window was closed
  // (its close box, Escape or q), destroyed, or its connection lost.
  bool TakeEvents();

 private:
  explicit VideoWindow(Display* display) : display_(display) {}
  static void OnConnectionLost(Display* display, void* window);
  void Resize(PixelSize size);
  void FitFilterTo(PixelSize window);
  void ToggleFullScreen();
  bool IsDoubleClick(unsigned long time, int x, int y);

  Display* display_;
  unsigned long window_ = 0;
  unsigned long delete_window_ = 0;  // the WM_DELETE_WINDOW atom
  GstElement* sink_ = nullptr;       // owned by the pipeline
  GstElement* filter_ = nullptr;     // before a sink that does not scale; owned by the pipeline
  GstBus* bus_ = nullptr;
  PixelSize work_area_ = {0, 0};
  PixelSize picture_ = {0, 0};     // as the sink was first given it, with the filter's sizing
  PixelSize filtered_ = {0, 0};    // what the filter asks for now
  bool sized_ = false;             // by the sink, on the streaming thread
  std::atomic<bool> lost_{false};  // the connection, on any thread
  unsigned long click_time_ = 0;   // of a click that may be the first of two
  int click_x_ = 0, click_y_ = 0;
};
