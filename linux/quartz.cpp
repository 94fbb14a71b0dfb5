#include "linux/quartz.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <dshow.h>

#include "linux/common/codepage.h"
#include "linux/common/identity.h"
#include "linux/common/session_bus.h"
#include "linux/graph/answers.h"
#include "linux/graph/dav1d_decoder.h"
#include "linux/graph/decoder_threads.h"
#include "linux/graph/decoders.h"
#include "linux/graph/failure_facts.h"
#include "linux/graph/limits.h"
#include "linux/graph/media_controls.h"
#include "linux/graph/running_clock.h"
#include "linux/graph/screen_saver.h"
#include "linux/graph/sinks.h"
#include "linux/graph/sound_stall.h"
#include "linux/graph/source.h"
#include "linux/graph/ssa_script_parser.h"
#include "linux/graph/subtitle_files.h"
#include "linux/graph/terminal_keys.h"
#include "linux/graph/transport.h"
#include "linux/graph/video_outputs.h"
#include "linux/graph/watchdogs.h"
#include "linux/graph/yuv_converter.h"
#include "linux/vfwmsgs.h"

namespace {

// playbin's flags, from its GstPlayFlags.
constexpr guint kPlayText = 0x4;
constexpr guint kPlaySoftVolume = 0x10;
constexpr guint kPlayNativeVideo = 0x40;
constexpr guint kPlaySoftColorBalance = 0x400;

// Subtitles in plain text (SRT, WebVTT, tx3g) are drawn in this, scaled
// with the picture's width from its size at 640 pixels: about a fifteenth
// of the picture's height for a line, as other players draw them. Styled
// ones (SSA/ASS) and pictures (DVD, PGS) bring their own.
constexpr const char* kSubtitleFont = "Sans 18";

// A refused state change still posts its ERROR; this long is given for it.
constexpr GstClockTime kRefusedErrorWait = 5 * GST_SECOND;
// When a demuxer fails while decodebin is still plugging it in, decodebin
// can drop its error, and then nothing more ever happens: a preroll that
// posts nothing for this long, and meanwhile does no work, has failed.
constexpr GstClockTime kPrerollSilence = 10 * GST_SECOND;
// Work enough, in a silent spell, to show that a preroll is slow, not stuck.
constexpr GstClockTime kPrerollBusyCpu = 100 * GST_MSECOND;

// How often the wait wakes to look, a small part of the watchdogs' bounds.
constexpr guint kFlowLookEveryMs = 250;
// How long the pipeline's stop may wait on the sound server, whose sink
// waits on it without a bound: a server that stopped answering near the
// end of a movie is noticed by nothing else. A sink stops in milliseconds.
constexpr std::chrono::milliseconds kSoundStopBound{3000};

// The HTTP source posts the status line of each answer it gets; one with no
// answer has the code 0.
bool IsHttpStatus(GstMessage* message) {
  const GstStructure* structure = gst_message_get_structure(message);
  guint code = 0;
  return structure && gst_structure_has_name(structure, "http-headers") &&
         gst_structure_get_uint(structure, "http-status-code", &code) && code != 0;
}

gboolean OffersByteRanges(GQuark field, const GValue* value, gpointer offers) {
  if (g_ascii_strcasecmp(g_quark_to_string(field), "Accept-Ranges") == 0 && G_VALUE_HOLDS_STRING(value) &&
      strstr(g_value_get_string(value), "bytes"))
    *static_cast<bool*>(offers) = true;
  return TRUE;
}

// Whether the server of an answer the HTTP source posted reads from where
// it is asked (a part of the file, or an answer that offers byte ranges).
// The source takes every server for one that does, learns otherwise only
// when a seek asks, and then fails the stream.
bool AnswerOffersByteRanges(GstMessage* message) {
  const GstStructure* structure = gst_message_get_structure(message);
  guint code = 0;
  gst_structure_get_uint(structure, "http-status-code", &code);
  if (code == 206) return true;
  const GstStructure* headers = nullptr;
  const GValue* value = gst_structure_get_value(structure, "response-headers");
  if (value && GST_VALUE_HOLDS_STRUCTURE(value)) headers = gst_value_get_structure(value);
  bool offers = false;
  if (headers) gst_structure_foreach(headers, OffersByteRanges, &offers);
  return offers;
}

void OnElementSetup(GstElement*, GstElement* element, gpointer) {
  SetUpWorkingElement(element);
  LimitDecoderThreads(element);
}

void OnSourceSetup(GstElement*, GstElement* source, gpointer) { BoundServerWaits(source); }

using FlowCount = std::atomic<guint64>;

GstPadProbeReturn CountFlow(GstPad*, GstPadProbeInfo*, gpointer count) {
  ++*static_cast<FlowCount*>(count);
  return GST_PAD_PROBE_OK;
}

constexpr auto kEveryBuffer = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                           GST_PAD_PROBE_TYPE_SCHEDULING);

// Counts the buffers that pass the pad into `count`, which outlives the pad's
// element.
void CountBuffers(GstPad* pad, FlowCount* count) { gst_pad_add_probe(pad, kEveryBuffer, CountFlow, count, nullptr); }

gboolean CountBuffersOf(GstElement*, GstPad* pad, gpointer count) {
  CountBuffers(pad, static_cast<FlowCount*>(count));
  return TRUE;
}

// When the latest buffer a sink was given ends, in the stream's own time;
// -1 when none since the last flush.
struct DueTime {
  std::atomic<gint64> end{-1};
  GstPad* pad = nullptr;  // the sink's, which holds the segment that time is in
};

// A gap event stands for a buffer: a sparse stream (a slideshow's
// pictures, subtitles) says with it that nothing comes until its end.
GstPadProbeReturn NoteDue(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* due = static_cast<DueTime*>(data);
  GstClockTime start = GST_CLOCK_TIME_NONE, length = GST_CLOCK_TIME_NONE;
  if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) due->end = -1;
    if (GST_EVENT_TYPE(event) == GST_EVENT_GAP) gst_event_parse_gap(event, &start, &length);
  } else {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST
                            ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info),
                                                  gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) - 1)
                            : GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer) start = GST_BUFFER_PTS(buffer), length = GST_BUFFER_DURATION(buffer);
  }
  if (GST_CLOCK_TIME_IS_VALID(start)) due->end = gint64(start + (GST_CLOCK_TIME_IS_VALID(length) ? length : 0));
  return GST_PAD_PROBE_OK;
}

// The running time `due` ends at, in the segment its sink plays now; -1
// when not known. A sparse stream can reach its sink with a gap before any
// segment, which the sink takes in the segment it starts with: from 0.
gint64 RunningEnd(const DueTime& due) {
  gint64 end = due.end;
  if (end < 0 || !due.pad) return -1;
  g_autoptr(GstEvent) event = gst_pad_get_sticky_event(due.pad, GST_EVENT_SEGMENT, 0);
  if (!event) return end;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  guint64 running = 0;
  if (segment->format != GST_FORMAT_TIME ||
      gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, guint64(end), &running) != 1)
    return -1;
  return gint64(running);
}

constexpr auto kBuffersAndFlushes =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

// Counts the buffers that reach `sink` into `count`, and notes when the
// latest is due in `due`; both outlive the sink.
void CountSinkBuffers(GstElement* sink, FlowCount* count, DueTime* due) {
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return;
  CountBuffers(pad, count);
  due->pad = pad;
  gst_pad_add_probe(pad, kBuffersAndFlushes, NoteDue, due, nullptr);
}

// What the source reads; pads it adds later go uncounted, which only makes
// a slow stream of such a source count as quiet.
void CountSourceBuffers(GstElement*, GstElement* source, gpointer count) {
  gst_element_foreach_src_pad(source, CountBuffersOf, count);
}

// Null when GStreamer has no playbin.
GstElement* MakePlaybin() {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return nullptr;
  gst_object_ref_sink(playbin);
  g_signal_connect(playbin, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
  g_signal_connect(playbin, "source-setup", G_CALLBACK(OnSourceSetup), nullptr);
  g_object_set(playbin, "subtitle-font-desc", kSubtitleFont, nullptr);
  // rather than the sound sink's, which counts on while the process is
  // stopped: the sound then follows this one, as the pictures do
  g_autoptr(GstClock) clock = MakeRunningClock();
  gst_pipeline_use_clock(GST_PIPELINE(playbin), clock);
  return playbin;
}

// A file name that is not UTF-8 (as in a Shift_JIS locale) in a failure's
// details for developers makes GStreamer warn on stderr; the failure itself
// is shown in a dialog, so that warning goes and every other stays.
void DropNonUtf8DetailsWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (g_str_has_prefix(message, "Trying to set debug field of error message, but string is not valid UTF-8")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

// Once in the process, on the first render that needs it: GStreamer's start
// and its registry are most of the time a missing file would take.
bool StartGStreamer() {
  static const bool started = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    gst_pb_utils_init();
    PreferWorkingElements();
    RegisterDav1dDecoder();
    RegisterSsaScriptParser();
    RegisterYuvConverter();
    g_log_set_handler("GStreamer", G_LOG_LEVEL_WARNING, DropNonUtf8DetailsWarning, nullptr);
    return true;
  }();
  return started;
}

// The processor time all of this process's threads have used.
GstClockTime ProcessCpuTime() {
  timespec time;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return GST_TIMESPEC_TO_TIME(time);
}

// What the file's tags say of the movie, for the desktop to show.
struct MovieTags {
  std::string title, artist, album;
  bool operator!=(const MovieTags& other) const {
    return title != other.title || artist != other.artist || album != other.album;
  }
};

// What the bus has told, message by message, while prerolling or playing.
struct BusNews {
  bool error = false;             // an error came; the first one's facts are in `failure`
  FailureFacts failure;           // with what else told of a failure: decoders, a server's answer
  bool decoders_missing = false;  // a stream was dropped for want of one
  bool prerolled = false;         // playbin has reached PAUSED
  bool opening = false;           // a live source's opening has begun and not ended
  bool ranges_refused = false;    // the server's last answer offers no byte ranges
  MovieTags tags;                 // as the last tags to tell each gave them
  bool length_changed = false;
  bool ended = false;  // the end of the stream, or an error, came first
  LONG end_code = 0;   // the event code of that end
};

class FilterGraph final : public IGraphBuilder, public IMediaControl, public IMediaEvent, public MediaPlayer {
 public:
  FilterGraph() = default;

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
    transport_.reset();
    if (playbin_) {
      GstElement* sound = audio_sink_;
      Deadline bound(kSoundStopBound, [sound] { HangUpOnSoundServer(sound); });
      gst_element_set_state(playbin_, GST_STATE_NULL);
      gst_object_unref(playbin_);
      playbin_ = nullptr;
      video_sink_ = nullptr;
      audio_sink_ = nullptr;
      sound_out_ = nullptr;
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
  // What the watchdogs look at, while playing unpaused, after `quiet` ns of
  // the pipeline's clock in which nothing flowed, at its time `now`;
  // `opened` is the length when the wait began.
  FlowFacts FlowNow(gint64 quiet, GstClockTime now, gint64 opened) const;
  bool FromSource(GstMessage* message) const;
  // Adds what `message` tells to `news`; the first error and the first end
  // are kept.
  void Take(GstMessage* message, BusNews& news) const;
  static gboolean OnBusMessage(GstBus* bus, GstMessage* message, gpointer waiting);

  // What the user asked for while playing, from the window's keys or the
  // desktop's media controls, done by the transport; what ends the wait
  // leaves its event code in asked_.
  void Do(Command command) override { Ask(transport_->Do(command)); }
  void SetPaused(bool paused) override { transport_->SetPaused(paused); }
  bool Paused() const override { return transport_->Paused(); }
  void SeekTo(gint64 position_us) override { Ask(transport_->SeekTo(position_us)); }
  gint64 Position() const override { return transport_->Position(); }
  double Volume() const override { return transport_->Volume(); }
  void SetVolume(double volume) override { transport_->SetVolume(volume); }
  void Ask(RunEnd end);

  // The screen and the desktop kept from going idle while a movie is seen.
  void HoldIdle(bool hold);
  MovieInfo Movie() const;

  std::atomic<ULONG> references_{1};
  GstElement* playbin_ = nullptr;     // made once the path is known to need GStreamer
  GstElement* video_sink_ = nullptr;  // owned by playbin_
  GstElement* audio_sink_ = nullptr;  // a device's, owned by playbin_
  GstElement* sound_out_ = nullptr;   // what playbin plays the sound into: audio_sink_ or a stand-in
  std::unique_ptr<VideoWindow> window_;
  PictureWords words_;
  std::unique_ptr<Transport> transport_;  // once prerolled, with playbin_
  std::unique_ptr<Source> source_;
  // Buffers read from the source and reaching the sinks, from the streaming
  // threads.
  FlowCount flowed_{0};
  DueTime video_due_, audio_due_;
  bool rendered_ = false;
  bool running_ = false;
  bool shows_video_ = false;  // in the window, so the screen is to stay on
  MovieTags tags_;            // as the desktop was last told them
  // While the wait goes on.
  std::optional<LONG> asked_;
  std::unique_ptr<ScreenSaver> screen_saver_;
  std::unique_ptr<MediaControls> controls_;
  std::unique_ptr<TerminalKeys> terminal_;  // while the wait goes on
};

HRESULT FilterGraph::RenderFile(LPCWSTR file, LPCWSTR playlist) {
  if (playlist) return E_INVALIDARG;
  if (!file) return E_POINTER;
  if (rendered_) return VFW_E_WRONG_STATE;
  rendered_ = true;
  std::string path;
  FailureFacts missing;
  HRESULT hr;
  if (!WideToAnsi(file, path)) {
    hr = RecordFailure(E_INVALIDARG);
  } else if (GatherMissingPathFacts(path, SystemProbe(), missing)) {
    // told as GStreamer would tell it, without the time it takes to start
    hr = RecordFailureFacts(missing);
  } else if (!StartGStreamer() || !(playbin_ = MakePlaybin())) {
    hr = RecordFailure(REGDB_E_CLASSNOTREG);
  } else {
    source_ = std::make_unique<Source>(path);
    hr = RecordSourceFailure(*source_);
    if (SUCCEEDED(hr) && !DescriptorsToSpare()) hr = RecordDescriptorShortage(*source_);
    if (SUCCEEDED(hr) && !AddressSpaceToSpare()) hr = RecordMemoryShortage(*source_);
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
  VideoOutput output = OpenVideoOutput(playbin_);
  window_ = std::move(output.window);
  words_.Use(output.words);
  GstElement* video_sink = output.sink;
  video_sink_ = video_sink;
  // A sink that does not scale is given pictures by a scaler and converter
  // of its own, which take the decoder's format: playbin's converter before
  // them passes the pictures through as they are. It stays, since playbin
  // draws subtitles only where it may convert the pictures for them.
  if (!video_sink) {
    // Without a display the video still sets the pace, as a window would,
    // so that a movie without sound lasts as long as it does elsewhere;
    // nothing is converted or drawn for it.
    video_sink = MakeClockSink();
    g_object_set(playbin_, "flags", (flags | kPlayNativeVideo) & ~kPlayText, nullptr);
  }
  CountSinkBuffers(video_sink, &flowed_, &video_due_);
  g_object_set(playbin_, "video-sink", video_sink, nullptr);
  gst_object_unref(video_sink);
  GstElement* audio_sink = OpenAudioSink(playbin_, DisplayName(source_->shown()));
  bool heard = audio_sink != nullptr;
  audio_sink_ = audio_sink;
  if (!audio_sink) audio_sink = MakeClockSink();
  sound_out_ = audio_sink;
  CountSinkBuffers(audio_sink, &flowed_, &audio_due_);
  g_object_set(playbin_, "audio-sink", audio_sink, nullptr);
  g_signal_connect(playbin_, "source-setup", G_CALLBACK(CountSourceBuffers), &flowed_);
  gst_object_unref(audio_sink);
  return heard;
}

HRESULT FilterGraph::Preroll(bool& stalled) {
  stalled = false;
  g_object_set(playbin_, "uri", source_->uri().c_str(), nullptr);
  // Subtitles beside the movie are for a file alone: a URL or a stream has
  // no folder to look in. Those that cannot be read are left out here, and
  // playbin drops those it cannot parse, with a warning on the bus.
  if (source_->kind() == SourceKind::kFile) {
    std::string subtitles = SubtitleFileBeside(source_->text(), UserLanguages(LanguageEnvironment()));
    if (!subtitles.empty()) g_object_set(playbin_, "suburi", subtitles.c_str(), nullptr);
  }
  RenderedStreams streams;
  streams.audio_heard = ChooseSinks();
  g_autoptr(GstBus) bus = gst_element_get_bus(playbin_);
  GstStateChangeReturn change = gst_element_set_state(playbin_, GST_STATE_PAUSED);
  bool refused = change == GST_STATE_CHANGE_FAILURE;
  BusNews news;
  news.prerolled = change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL;
  // A live source (RTSP) is "prerolled" before it has connected; it tells
  // how its opening goes in progress messages, as gst-launch waits for
  // them, and a refused connection comes as an error after them.
  if (change == GST_STATE_CHANGE_NO_PREROLL)
    while (GstMessage* message = gst_bus_pop(bus)) {
      Take(message, news);
      gst_message_unref(message);
    }
  GstClockTime worked = ProcessCpuTime();
  while ((!news.prerolled || news.opening) && !news.error) {
    g_autoptr(GstMessage) message = gst_bus_timed_pop(bus, refused ? kRefusedErrorWait : kPrerollSilence);
    if (!message && !refused && ProcessCpuTime() - worked > kPrerollBusyCpu) {
      worked = ProcessCpuTime();
      continue;
    }
    // a live source that says no more of its opening is left to play
    if (!message && news.prerolled) break;
    if (!message) {
      stalled = !refused;
      break;
    }
    worked = ProcessCpuTime();
    Take(message, news);
  }
  if (news.error || !news.prerolled) {
    GatherSourceFacts(*source_, SystemProbe(), news.failure);
    return RecordFailureFacts(news.failure);
  }

  tags_ = news.tags;
  streams.decoders_missing = news.decoders_missing;
  g_object_get(playbin_, "n-video", &streams.videos, "n-audio", &streams.audios, nullptr);
  gint texts = 0;
  g_object_get(playbin_, "n-text", &texts, nullptr);
  if (!video_sink_ && texts > 0 && streams.videos == 0 && streams.audios == 0) {
    // With a video sink, playbin refuses subtitles alone with this error;
    // without one, where the subtitles are not taken at all, nothing
    // would ever end the play. The same failure, in GStreamer's own words
    // in the user's language, makes both alike.
    g_autoptr(GError) text_alone = g_error_new_literal(
        GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
        g_dgettext("gst-plugins-base-1.0", "Can't play a text file without video or visualizations."));
    FailureFacts facts;
    facts.fault = ReadFault(text_alone);
    facts.message = text_alone->message;
    GatherSourceFacts(*source_, SystemProbe(), facts);
    return RecordFailureFacts(facts);
  }
  shows_video_ = window_ && streams.videos > 0;
  if (shows_video_) {
    std::string name = DisplayName(source_->shown());
    window_->Show(name.empty() ? kProgramName : name + " - " + kProgramName);
  }
  streams.video_shown = video_sink_ != nullptr;
  transport_ = std::make_unique<Transport>(playbin_, audio_sink_, words_, shows_video_, news.ranges_refused,
                                           [this](bool hold) { HoldIdle(hold); });
  return RenderResult(streams);
}

HRESULT FilterGraph::Run() {
  running_ = true;
  if (!playbin_) return S_OK;
  if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return E_FAIL;
  return S_OK;
}

bool FilterGraph::FromSource(GstMessage* message) const {
  g_autoptr(GstElement) source = nullptr;
  g_object_get(playbin_, "source", &source, nullptr);
  return source && GST_MESSAGE_SRC(message) == GST_OBJECT(source);
}

// From `element` or from what it holds; false without one.
bool IsFrom(GstMessage* message, GstElement* element) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return element && (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

void FilterGraph::Take(GstMessage* message, BusNews& news) const {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      g_autoptr(GError) error = nullptr;
      g_autofree gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      if (!news.error) {
        news.error = true;
        news.failure.fault = ReadFault(error);
        news.failure.message = error && error->message ? error->message : "";
        news.failure.detail = ReadGstDetail(debug ? debug : "");
        news.failure.from_source = FromSource(message);
      }
      if (!news.ended) {
        news.ended = true;
        news.end_code = EventCodeForError(error, IsFrom(message, video_sink_));
      }
      break;
    }
    case GST_MESSAGE_WARNING: {
      g_autoptr(GError) error = nullptr;
      gst_message_parse_warning(message, &error, nullptr);
      if (ReadFault(error) == Fault::kCodecNotFound) news.decoders_missing = true;
      break;
    }
    case GST_MESSAGE_ELEMENT:
      if (gst_is_missing_plugin_message(message)) {
        g_autofree gchar* description = gst_missing_plugin_message_get_description(message);
        if (!news.failure.missing.empty()) news.failure.missing += ", ";
        news.failure.missing += description;
        news.decoders_missing = true;
        if (DecoderLacksMemory(message)) news.failure.out_of_memory = true;
        if (AsksDecoderForText(message)) news.failure.text_lacks_decoder = true;
      } else if (IsHttpStatus(message)) {
        news.failure.server_answered = true;
        news.ranges_refused = !AnswerOffersByteRanges(message);
      }
      break;
    case GST_MESSAGE_TAG: {
      // The file's own tags, and the sound's (Vorbis comments, ID3 reach
      // the sound sink); a video or subtitle track's title names the track,
      // not the movie.
      g_autoptr(GstTagList) tags = nullptr;
      gst_message_parse_tag(message, &tags);
      if (gst_tag_list_get_scope(tags) != GST_TAG_SCOPE_GLOBAL && !IsFrom(message, sound_out_)) break;
      const std::pair<const char*, std::string*> wanted[] = {
          {GST_TAG_TITLE, &news.tags.title}, {GST_TAG_ARTIST, &news.tags.artist}, {GST_TAG_ALBUM, &news.tags.album}};
      for (const auto& [tag, value] : wanted) {
        g_autofree gchar* text = nullptr;
        if (gst_tag_list_get_string(tags, tag, &text) && text[0]) *value = text;
      }
      break;
    }
    case GST_MESSAGE_DURATION_CHANGED:
      news.length_changed = true;
      break;
    case GST_MESSAGE_PROGRESS: {
      GstProgressType type;
      gst_message_parse_progress(message, &type, nullptr, nullptr);
      news.opening = type == GST_PROGRESS_TYPE_START || type == GST_PROGRESS_TYPE_CONTINUE;
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(playbin_)) news.prerolled = true;
      break;
    case GST_MESSAGE_EOS:
      if (!news.ended) {
        news.ended = true;
        news.end_code = EC_COMPLETE;
      }
      break;
    default:
      break;
  }
}

// What a wait has been told: the bus's news, the user's commands, the time
// out.
struct Waiting {
  const FilterGraph* graph;
  BusNews news;
  bool timed_out = false;
};

gboolean FilterGraph::OnBusMessage(GstBus*, GstMessage* message, gpointer waiting) {
  auto& wait = *static_cast<Waiting*>(waiting);
  wait.graph->Take(message, wait.news);
  return G_SOURCE_CONTINUE;
}

gboolean OnTimeOut(gpointer waiting) {
  static_cast<Waiting*>(waiting)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// Only wakes the wait, which reads the window's events (or the terminal's
// keys) itself.
gboolean OnWindowEvents(gint, GIOCondition, gpointer) { return G_SOURCE_CONTINUE; }

// Only wakes the wait, which looks at what flows itself.
gboolean OnFlowLook(gpointer) { return G_SOURCE_CONTINUE; }

// A source attached to the wait's context, detached and freed with it.
struct SourceDetach {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using AttachedSource = std::unique_ptr<GSource, SourceDetach>;

AttachedSource Attach(GSource* source, GMainContext* context, GSourceFunc callback, gpointer data) {
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  return AttachedSource(source);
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
  // The bus, the window and the user's commands, on one context of the
  // wait's own, so that nothing else in the process is dispatched here.
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Waiting waiting{this, {}};
  waiting.news.tags = tags_;
  {
    g_autoptr(GstBus) bus = gst_element_get_bus(playbin_);
    std::vector<AttachedSource> sources;
    sources.push_back(Attach(gst_bus_create_watch(bus), context, G_SOURCE_FUNC(OnBusMessage), &waiting));
    if (window_)
      sources.push_back(
          Attach(g_unix_fd_source_new(window_->fd(), G_IO_IN), context, G_SOURCE_FUNC(OnWindowEvents), nullptr));
    terminal_ = TerminalKeys::Open();
    if (terminal_)
      sources.push_back(
          Attach(g_unix_fd_source_new(terminal_->fd(), G_IO_IN), context, G_SOURCE_FUNC(OnWindowEvents), nullptr));
    sources.push_back(Attach(g_timeout_source_new(kFlowLookEveryMs), context, OnFlowLook, nullptr));
    if (timeout >= 0) sources.push_back(Attach(g_timeout_source_new(guint(timeout)), context, OnTimeOut, &waiting));
    // Only a bus the environment names, connected to within a bound: with
    // none, no desktop asks anything of the player.
    g_autoptr(GDBusConnection) session = ConnectSessionBus();
    screen_saver_ = std::make_unique<ScreenSaver>(session);
    if (session) controls_ = MediaControls::Publish(session, Movie(), *this);
    transport_->Tell(controls_.get());
    asked_.reset();
    HoldIdle(!Paused());
    std::vector<Command> commands;
    guint64 flowed = flowed_;
    // the watchdogs count in the pipeline's time, which leaves out the
    // time the process was stopped
    g_autoptr(GstClock) clock = gst_pipeline_get_pipeline_clock(GST_PIPELINE(playbin_));
    GstClockTime quiet_since = gst_clock_get_time(clock);
    gint64 opened = -1;
    gst_element_query_duration(playbin_, GST_FORMAT_TIME, &opened);
    SoundProgress sound;
    while (!waiting.news.ended && !waiting.timed_out && !asked_) {
      // a sound server that stopped taking the sound would hold the movie
      // for good: the run ends, as when it goes away
      if (Paused()) sound = {};
      if (!Paused() && SoundSinkStopped(audio_sink_, sound, gst_clock_get_time(clock))) {
        asked_ = EC_ERRORABORT;
        break;
      }
      commands.clear();
      if (window_) window_->TakeEvents(commands);
      if (terminal_) terminal_->TakeEvents(commands);
      for (size_t i = 0; i < commands.size() && !asked_; ++i) Do(commands[i]);
      if (asked_) break;
      g_main_context_iteration(context, TRUE);
      gint64 now = g_get_monotonic_time();
      if (words_.Expire(now)) transport_->Redraw();
      if (waiting.news.tags != tags_ || waiting.news.length_changed) {
        tags_ = waiting.news.tags;
        waiting.news.length_changed = false;
        if (controls_) controls_->MovieChanged(Movie());
      }
      // a paused movie waits as long as the user does
      GstClockTime clock_now = gst_clock_get_time(clock);
      if (Paused() || flowed_ != flowed) {
        flowed = flowed_;
        quiet_since = clock_now;
      } else if (NothingLeftToPlay(FlowNow(gint64(clock_now - quiet_since), clock_now, opened))) {
        asked_ = EC_COMPLETE;
      }
    }
    HoldIdle(false);
    if (controls_) controls_->Ended();
    transport_->Tell(nullptr);
    controls_.reset();
    screen_saver_.reset();
  }
  terminal_.reset();
  g_main_context_pop_thread_default(context);
  if (asked_) {
    *event_code = *asked_;
    return S_OK;
  }
  if (waiting.timed_out || !waiting.news.ended) return E_ABORT;
  *event_code = waiting.news.end_code;
  return S_OK;
}

FlowFacts FilterGraph::FlowNow(gint64 quiet, GstClockTime now, gint64 opened) const {
  FlowFacts facts;
  facts.quiet = quiet;
  facts.opened = opened;
  gint64 due = std::max(RunningEnd(video_due_), RunningEnd(audio_due_));
  GstClockTime base = gst_element_get_base_time(playbin_);
  if (due >= 0 && now >= base) facts.ahead = due - gint64(now - base);
  gst_element_query_position(playbin_, GST_FORMAT_TIME, &facts.position);
  gst_element_query_duration(playbin_, GST_FORMAT_TIME, &facts.length);
  return facts;
}

void FilterGraph::Ask(RunEnd end) {
  if (end == RunEnd::kClosed) asked_ = EC_USERABORT;
  if (end == RunEnd::kPastTheEnd) asked_ = EC_COMPLETE;
}

void FilterGraph::HoldIdle(bool hold) {
  if (!shows_video_) return;
  window_->HoldIdle(hold);
  if (screen_saver_) screen_saver_->Hold(hold);
}

MovieInfo FilterGraph::Movie() const {
  MovieInfo movie;
  movie.title = tags_.title.empty() ? DisplayName(source_->shown()) : tags_.title;
  movie.artist = tags_.artist;
  movie.album = tags_.album;
  movie.can_seek = transport_->Seekable();
  movie.url = source_->kind() == SourceKind::kStream ? "" : UrlAsShown(source_->uri());
  movie.length_us = transport_->Length();
  return movie;
}

}  // namespace

HRESULT CreateFilterGraph(REFIID iid, void** out) {
  FilterGraph* graph = new FilterGraph();
  HRESULT hr = graph->QueryInterface(iid, out);
  graph->Release();
  return hr;
}
