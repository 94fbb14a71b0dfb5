#include "linux/quartz.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <dshow.h>

#include "linux/codepage.h"
#include "linux/decoders.h"
#include "linux/sinks.h"
#include "linux/source.h"
#include "linux/vfwmsgs.h"
#include "linux/video_window.h"

namespace {

// playbin's flags, from its GstPlayFlags.
constexpr guint kPlayText = 0x4;
constexpr guint kPlaySoftVolume = 0x10;
constexpr guint kPlayNativeVideo = 0x40;
constexpr guint kPlaySoftColorBalance = 0x400;

// A refused state change still posts its ERROR; this long is given for it.
constexpr GstClockTime kRefusedErrorWait = 5 * GST_SECOND;
// When a demuxer fails while decodebin is still plugging it in, decodebin
// can drop its error, and then nothing more ever happens: a preroll that
// posts nothing for this long, and meanwhile does no work, has failed.
constexpr GstClockTime kPrerollSilence = 10 * GST_SECOND;
// Work enough, in a silent spell, to show that a preroll is slow, not stuck.
constexpr GstClockTime kPrerollBusyCpu = 100 * GST_MSECOND;

// The HTTP source posts the status line of each answer it gets; one with no
// answer has the code 0.
bool IsHttpStatus(GstMessage* message) {
  const GstStructure* structure = gst_message_get_structure(message);
  guint code = 0;
  return structure && gst_structure_has_name(structure, "http-headers") &&
         gst_structure_get_uint(structure, "http-status-code", &code) && code != 0;
}

void OnElementSetup(GstElement*, GstElement* element, gpointer) {
  SetUpWorkingElement(element);
  LimitDecoderThreads(element);
}

void OnSourceSetup(GstElement*, GstElement* source, gpointer) { BoundServerWaits(source); }

// Null when GStreamer has no playbin.
GstElement* MakePlaybin() {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return nullptr;
  gst_object_ref_sink(playbin);
  g_signal_connect(playbin, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
  g_signal_connect(playbin, "source-setup", G_CALLBACK(OnSourceSetup), nullptr);
  return playbin;
}

// The processor time all of this process's threads have used.
GstClockTime ProcessCpuTime() {
  timespec time;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return GST_TIMESPEC_TO_TIME(time);
}

class FilterGraph final : public IGraphBuilder, public IMediaControl, public IMediaEvent {
 public:
  explicit FilterGraph(GstElement* playbin) : playbin_(playbin) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IGraphBuilder)
      *out = static_cast<IGraphBuilder*>(this);
    else if (iid == IID_IMediaControl)
      *out = static_cast<IMediaControl*>(this);
    else if (iid == IID_IMediaEvent)
      *out = static_cast<IMediaEvent*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playlist) override;
  HRESULT STDMETHODCALLTYPE Run() override;
  HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeout, LONG* event_code) override;

 private:
  ~FilterGraph() { Discard(); }

  // The pipeline before the window its sink draws into, which is hidden
  // first, with its last picture: the sink paints it black as it stops.
  void DropPipeline() {
    if (window_) window_->Hide();
    if (playbin_) {
      gst_element_set_state(playbin_, GST_STATE_NULL);
      gst_object_unref(playbin_);
      playbin_ = nullptr;
      video_sink_ = nullptr;
    }
    window_.reset();
  }

  // The source after the pipeline: its source element may read the
  // source's descriptor.
  void Discard() {
    DropPipeline();
    source_.reset();
  }

  // Gives playbin its sinks; false when no device takes the sound.
  bool ChooseSinks();
  // Takes the pipeline to PAUSED with the source's URI and tells what will
  // play; `stalled` when it went silent and idle before it was done.
  HRESULT Preroll(bool& stalled);
  bool FromSource(GstMessage* message) const;
  bool FromVideoSink(GstMessage* message) const;

  std::atomic<ULONG> references_{1};
  GstElement* playbin_;
  GstElement* video_sink_ = nullptr;  // owned by playbin_
  std::unique_ptr<VideoWindow> window_;
  std::unique_ptr<Source> source_;
  bool rendered_ = false;
  bool running_ = false;
};

HRESULT FilterGraph::RenderFile(LPCWSTR file, LPCWSTR playlist) {
  if (playlist) return E_INVALIDARG;
  if (!file) return E_POINTER;
  if (rendered_) return VFW_E_WRONG_STATE;
  rendered_ = true;
  std::string path;
  HRESULT hr;
  if (!WideToAnsi(file, path)) {
    hr = RecordFailure(E_INVALIDARG);
  } else {
    source_ = std::make_unique<Source>(path);
    hr = RecordSourceFailure(*source_);
    bool stalled = false;
    if (SUCCEEDED(hr)) hr = Preroll(stalled);
    // GStreamer now and then stalls for good on a file it plays the next
    // time; a stream cannot be read again from its start
    if (stalled && source_->kind() == SourceKind::kFile) {
      DropPipeline();
      playbin_ = MakePlaybin();
      hr = playbin_ ? Preroll(stalled) : RecordFailure(REGDB_E_CLASSNOTREG);
    }
  }
  // a graph that could not be built has nothing to play
  if (FAILED(hr)) Discard();
  return hr;
}

bool FilterGraph::ChooseSinks() {
  // unused effects: each would be one more element in the stream
  guint flags = 0;
  g_object_get(playbin_, "flags", &flags, nullptr);
  flags &= ~(kPlaySoftVolume | kPlaySoftColorBalance);
  g_object_set(playbin_, "flags", flags, nullptr);
  GstElement* video_sink = nullptr;
  if (WaylandUsable()) {
    video_sink = OpenWaylandSink();
  } else if ((window_ = VideoWindow::Open())) {
    video_sink = OpenXVideoSink(window_->display());
    if (video_sink && GST_IS_VIDEO_OVERLAY(video_sink))
      video_sink = window_->HandTo(playbin_, video_sink);
    else
      window_.reset();
  }
  video_sink_ = video_sink;
  if (!video_sink) {
    // Without a display the video still sets the pace, as a window would,
    // so that a movie without sound lasts as long as it does elsewhere;
    // nothing is converted or drawn for it.
    video_sink = MakeClockSink();
    g_object_set(playbin_, "flags", (flags | kPlayNativeVideo) & ~kPlayText, nullptr);
  }
  g_object_set(playbin_, "video-sink", video_sink, nullptr);
  gst_object_unref(video_sink);
  GstElement* audio_sink = OpenAudioSink();
  bool heard = audio_sink != nullptr;
  if (!audio_sink) audio_sink = MakeClockSink();
  g_object_set(playbin_, "audio-sink", audio_sink, nullptr);
  gst_object_unref(audio_sink);
  return heard;
}

HRESULT FilterGraph::Preroll(bool& stalled) {
  stalled = false;
  g_object_set(playbin_, "uri", source_->uri().c_str(), nullptr);
  RenderedStreams streams;
  streams.audio_heard = ChooseSinks();
  GstBus* bus = gst_element_get_bus(playbin_);
  GstStateChangeReturn change = gst_element_set_state(playbin_, GST_STATE_PAUSED);
  bool refused = change == GST_STATE_CHANGE_FAILURE;
  PrerollFailure failure;
  HRESULT hr = S_OK;
  bool done = change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL;
  GstClockTime worked = ProcessCpuTime();
  while (!done) {
    GstMessage* message = gst_bus_timed_pop(bus, refused ? kRefusedErrorWait : kPrerollSilence);
    if (!message && !refused && ProcessCpuTime() - worked > kPrerollBusyCpu) {
      worked = ProcessCpuTime();
      continue;
    }
    if (!message) {
      stalled = !refused;
      hr = RecordRenderFailure(*source_, failure);
      break;
    }
    worked = ProcessCpuTime();
    GError* error = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        failure.error = error;
        failure.debug = debug ? debug : "";
        failure.from_source = FromSource(message);
        hr = RecordRenderFailure(*source_, failure);
        g_free(debug);
        done = true;
        break;
      }
      case GST_MESSAGE_WARNING:
        gst_message_parse_warning(message, &error, nullptr);
        if (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND)
          streams.decoders_missing = true;
        break;
      case GST_MESSAGE_ELEMENT:
        if (gst_is_missing_plugin_message(message)) {
          gchar* description = gst_missing_plugin_message_get_description(message);
          if (!failure.missing.empty()) failure.missing += ", ";
          failure.missing += description;
          g_free(description);
          streams.decoders_missing = true;
        } else if (IsHttpStatus(message)) {
          failure.server_answered = true;
        }
        break;
      case GST_MESSAGE_ASYNC_DONE:
        done = GST_MESSAGE_SRC(message) == GST_OBJECT(playbin_);
        break;
      default:
        break;
    }
    if (error) g_error_free(error);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  if (FAILED(hr)) return hr;

  g_object_get(playbin_, "n-video", &streams.videos, "n-audio", &streams.audios, nullptr);
  if (window_ && streams.videos > 0) window_->Show();
  streams.video_shown = video_sink_ != nullptr;
  return RenderResult(streams);
}

HRESULT FilterGraph::Run() {
  running_ = true;
  if (!playbin_) return S_OK;
  if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return E_FAIL;
  return S_OK;
}

bool FilterGraph::FromSource(GstMessage* message) const {
  GstElement* source = nullptr;
  g_object_get(playbin_, "source", &source, nullptr);
  if (!source) return false;
  bool from = GST_MESSAGE_SRC(message) == GST_OBJECT(source);
  gst_object_unref(source);
  return from;
}

bool FilterGraph::FromVideoSink(GstMessage* message) const {
  GstObject* source = GST_MESSAGE_SRC(message);
  return video_sink_ &&
         (source == GST_OBJECT(video_sink_) || gst_object_has_as_ancestor(source, GST_OBJECT(video_sink_)));
}

HRESULT FilterGraph::WaitForCompletion(LONG timeout, LONG* event_code) {
  if (!event_code) return E_POINTER;
  *event_code = 0;
  if (!running_) return VFW_E_WRONG_STATE;
  if (!playbin_) {
    // nothing to play has nothing left to play
    *event_code = EC_COMPLETE;
    return S_OK;
  }
  const GstMessageType kEnds = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  GstBus* bus = gst_element_get_bus(playbin_);
  GstMessage* message = nullptr;
  bool closed = false;
  if (!window_) {
    GstClockTime wait = timeout < 0 ? GST_CLOCK_TIME_NONE : timeout * GST_MSECOND;
    message = gst_bus_timed_pop_filtered(bus, wait, kEnds);
  } else {
    // the bus and the window's events, whichever comes first
    GPollFD fds[2];
    gst_bus_get_pollfd(bus, &fds[0]);
    fds[0].events = G_IO_IN;
    fds[1].fd = window_->fd();
    fds[1].events = G_IO_IN;
    gint64 end = g_get_monotonic_time() + gint64(timeout) * 1000;
    for (;;) {
      message = gst_bus_pop_filtered(bus, kEnds);
      if (message) break;
      closed = window_->TakeEvents();
      if (closed) break;
      gint wait = -1;
      if (timeout >= 0) {
        gint64 left = end - g_get_monotonic_time();
        if (left <= 0) break;
        wait = gint((left + 999) / 1000);
      }
      g_poll(fds, 2, wait);
    }
  }
  gst_object_unref(bus);
  if (closed) {
    *event_code = EC_USERABORT;
    return S_OK;
  }
  if (!message) return E_ABORT;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    *event_code = EC_COMPLETE;
  } else {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    *event_code = EventCodeForError(error, FromVideoSink(message));
    g_error_free(error);
  }
  gst_message_unref(message);
  return S_OK;
}

// A file name that is not UTF-8 (as in a Shift_JIS locale) in a failure's
// details for developers makes GStreamer warn on stderr; the failure itself
// is shown in a dialog, so that warning goes and every other stays.
void DropNonUtf8DetailsWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (g_str_has_prefix(message, "Trying to set debug field of error message, but string is not valid UTF-8")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

HRESULT CreateFilterGraph(REFIID iid, void** out) {
  static const bool started = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    gst_pb_utils_init();
    PreferWorkingElements();
    g_log_set_handler("GStreamer", G_LOG_LEVEL_WARNING, DropNonUtf8DetailsWarning, nullptr);
    return true;
  }();
  if (!started) return REGDB_E_CLASSNOTREG;
  GstElement* playbin = MakePlaybin();
  if (!playbin) return REGDB_E_CLASSNOTREG;
  FilterGraph* graph = new FilterGraph(playbin);
  HRESULT hr = graph->QueryInterface(iid, out);
  graph->Release();
  return hr;
}
