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
  // sink asks for one on `pipeline`'s bus. The sink must be an X sink.
  void HandTo(GstElement* pipeline, GstElement* sink);

  // On the streaming thread: gives the window to the sink when `message`
  // is its request for one, and then takes the message; false for any other.
  bool Adopt(GstMessage* message);

  // Names the window, gives it the size of the sink's picture and maps it.
  void Show();

  // The connection's descriptor, readable when events are waiting.
  int fd() const;

  // Handles the events that are waiting; true when the window was closed,
  // destroyed, or its connection lost.
  bool TakeEvents();

 private:
  explicit VideoWindow(Display* display) : display_(display) {}
  static void OnConnectionLost(Display* display, void* window);

  Display* display_;
  unsigned long window_ = 0;
  unsigned long delete_window_ = 0;  // the WM_DELETE_WINDOW atom
  GstElement* sink_ = nullptr;       // owned by the pipeline
  GstBus* bus_ = nullptr;
  bool sized_ = false;  // by the sink, on the streaming thread
  std::atomic<bool> lost_{false};  // the connection, on any thread
};
