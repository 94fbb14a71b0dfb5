#include "linux/quartz.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <glob.h>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xvlib.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <dshow.h>

#include "linux/codepage.h"
#include "linux/decoder_threads.h"
#include "linux/vfwmsgs.h"

namespace {

// The last failure on this thread, for AMGetErrorTextA.
struct MediaFailure {
  HRESULT hr = S_OK;
  std::string text;  // UTF-8, from GStreamer
};
thread_local MediaFailure last_failure;

HRESULT Fail(HRESULT hr, std::string text = {}) {
  last_failure.hr = hr;
  last_failure.text = std::move(text);
  return hr;
}

// The video window's title, as on Windows.
constexpr char kVideoWindowTitle[] = "ActiveMovie Window";

// playbin's flags, from its GstPlayFlags.
constexpr guint kPlayText = 0x4;
constexpr guint kPlaySoftVolume = 0x10;
constexpr guint kPlayNativeVideo = 0x40;
constexpr guint kPlaySoftColorBalance = 0x400;

// From GLX_MESA_query_renderer.
constexpr int kGlxRendererAccelerated = 0x8186;

bool PathsMatch(const char* pattern) {
  glob_t found;
  bool any = glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

bool SocketAccepts(const std::string& path) {
  sockaddr_un address = {};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool WaylandUsable() {
  const char* name = getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  if (name[0] == '/') return SocketAccepts(name);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return runtime && SocketAccepts(std::string(runtime) + "/" + name);
}

bool HasXvImagePort(Display* display) {
  unsigned version, release, request, event, error;
  if (XvQueryExtension(display, &version, &release, &request, &event, &error) != Success)
    return false;
  unsigned count = 0;
  XvAdaptorInfo* adaptors = nullptr;
  if (XvQueryAdaptors(display, DefaultRootWindow(display), &count, &adaptors) != Success)
    return false;
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    const XvAdaptorInfo& adaptor = adaptors[i];
    if ((adaptor.type & XvInputMask) && (adaptor.type & XvImageMask) && adaptor.num_ports > 0)
      found = true;
  }
  XvFreeAdaptorInfo(adaptors);
  return found;
}

// Without a render node there is no GPU to render on, and looking costs
// nothing; with one, Mesa tells whether its renderer is accelerated without
// making a context. A GL that is not Mesa's is a vendor's, on its GPU.
// libGL is loaded only here, and stays: the GL sink uses it, and GL drivers
// do not unload safely.
bool HasHardwareGl(Display* display) {
  if (!PathsMatch("/dev/dri/renderD*")) return false;
  void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!gl) return false;
  using QueryExtensions = const char* (*)(Display*, int);
  using GetProc = void* (*)(const unsigned char*);
  using QueryRenderer = int (*)(Display*, int, int, int, unsigned*);
  auto extensions = reinterpret_cast<QueryExtensions>(dlsym(gl, "glXQueryExtensionsString"));
  auto get_proc = reinterpret_cast<GetProc>(dlsym(gl, "glXGetProcAddressARB"));
  if (!extensions || !get_proc) return false;
  int screen = DefaultScreen(display);
  const char* list = extensions(display, screen);
  if (!list) return false;
  if (!strstr(list, "GLX_MESA_query_renderer")) return true;
  auto query = reinterpret_cast<QueryRenderer>(
      get_proc(reinterpret_cast<const unsigned char*>("glXQueryRendererIntegerMESA")));
  unsigned accelerated = 0;
  return query && query(display, screen, 0, kGlxRendererAccelerated, &accelerated) && accelerated;
}

// playbin's own choice of video sink probes every sink it has, and without
// a display some of those crash or hang; so the choice is made here. What
// the display does in hardware comes first: OpenGL in software costs
// several times the CPU of plain X images.
GstElement* MakeXVideoSink(Display* display) {
  GstElement* sink = nullptr;
  if (HasXvImagePort(display)) sink = gst_element_factory_make("xvimagesink", nullptr);
  if (!sink && HasHardwareGl(display)) sink = gst_element_factory_make("glimagesink", nullptr);
  if (!sink) sink = gst_element_factory_make("ximagesink", nullptr);
  return sink;
}

bool SinkOpens(GstElement* sink) {
  if (gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS) return true;
  gst_element_set_state(sink, GST_STATE_NULL);
  return false;
}

// Only sinks that can have a device behind them are tried: a sound server
// whose socket is there, then ALSA. Null when none opens.
GstElement* MakeAudioSink() {
  const char* server = getenv("PULSE_SERVER");
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const char* home = getenv("HOME");
  struct stat info;
  bool pulse = (server && *server) ||
               (runtime && stat((std::string(runtime) + "/pulse/native").c_str(), &info) == 0);
  // ALSA's default goes to a card, unless a configuration sends it elsewhere
  bool alsa = PathsMatch("/dev/snd/pcmC*D*p") || stat("/etc/asound.conf", &info) == 0 ||
              (home && stat((std::string(home) + "/.asoundrc").c_str(), &info) == 0);
  for (const char* name : {pulse ? "pulsesink" : nullptr, alsa ? "alsasink" : nullptr}) {
    if (!name) continue;
    GstElement* sink = gst_element_factory_make(name, nullptr);
    if (!sink) continue;
    gst_object_ref_sink(sink);
    if (SinkOpens(sink)) return sink;
    gst_object_unref(sink);
  }
  return nullptr;
}

// Windows tells a missing folder from a missing or unopenable file.
HRESULT RefineByFolder(HRESULT hr, const std::string& path) {
  if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && hr != E_ACCESSDENIED) return hr;
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  struct stat info;
  if (!folder.empty() && (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  return hr;
}

bool IsUri(const std::string& text) {
  if (!gst_uri_is_valid(text.c_str())) return false;
  gchar* protocol = gst_uri_get_protocol(text.c_str());
  bool known = gst_uri_protocol_is_supported(GST_URI_SRC, protocol);
  g_free(protocol);
  return known;
}

// libav's decoders start a thread per core, and each frame thread holds a
// picture back and a copy of the decoder's state: on small pictures that is
// start-up delay, memory and CPU for nothing. Only as many as real time needs.
GstPadProbeReturn OnDecoderCaps(GstPad*, GstPadProbeInfo* info, gpointer decoder) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* format = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  if (!gst_structure_get_int(format, "width", &width) ||
      !gst_structure_get_int(format, "height", &height))
    return GST_PAD_PROBE_OK;
  gint fps_n = 0, fps_d = 1;
  gst_structure_get_fraction(format, "framerate", &fps_n, &fps_d);
  g_object_set(decoder, "max-threads", DecoderThreads(width, height, fps_n, fps_d, UsableCpus()), nullptr);
  return GST_PAD_PROBE_OK;
}

void OnElementSetup(GstElement*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER) ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    return;
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnDecoderCaps, element, nullptr);
  gst_object_unref(pad);
}

// The processor time all of this process's threads have used.
GstClockTime ProcessCpuTime() {
  timespec time;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return GST_TIMESPEC_TO_TIME(time);
}

// Opening a FIFO waits for a writer, and reading one waits for its data:
// both may never come. So it is opened without waiting, and given a few
// seconds for a first byte or its writer's end. -1 when `path` is not a
// FIFO; -2 when it cannot be opened or gives nothing in time.
int OpenFifo(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -2;
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, 3000) != 1) {
    close(fd);
    return -2;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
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

  GstElement* pipeline() const { return playbin_; }

 private:
  ~FilterGraph() { Discard(); }

  void Discard() {
    if (playbin_) {
      gst_element_set_state(playbin_, GST_STATE_NULL);
      gst_object_unref(playbin_);
      playbin_ = nullptr;
      video_sink_ = nullptr;
    }
    if (window_) XDestroyWindow(display_, window_);
    window_ = 0;
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    if (fifo_ >= 0) close(fifo_);
    fifo_ = -1;
  }

  // Builds the pipeline for `uri` as far as PAUSED.
  HRESULT Preroll(const char* uri);
  void MakeWindow();
  void ShowWindow();
  bool HandleWindowEvents();
  static GstBusSyncReply OnSyncMessage(GstBus*, GstMessage* message, gpointer graph);

  std::atomic<ULONG> references_{1};
  GstElement* playbin_;
  GstElement* video_sink_ = nullptr;  // owned by playbin_
  // An X sink draws into our window, which we look after ourselves: the X
  // sinks' own windows are watched by a thread that polls every 50 ms, and
  // stopping it costs as much at the end of every movie.
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom delete_window_ = 0;
  bool sized_ = false;  // by the sink, on the streaming thread
  int fifo_ = -1;  // read by playbin_'s source, closed after it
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
    hr = Fail(E_INVALIDARG);
  } else if (path.empty()) {
    hr = Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  } else if (IsUri(path)) {
    hr = Preroll(path.c_str());
  } else if ((fifo_ = OpenFifo(path)) != -1) {
    hr = fifo_ >= 0 ? Preroll(("fd://" + std::to_string(fifo_)).c_str())
                    : Fail(VFW_E_UNSUPPORTED_STREAM, "Stream contains no data.");
  } else {
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    hr = uri ? Preroll(uri) : Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    g_free(uri);
    if (FAILED(hr)) hr = last_failure.hr = RefineByFolder(hr, path);
  }
  // a graph that could not be built has nothing to play
  if (FAILED(hr)) Discard();
  return hr;
}

// Made before the sink asks for it, while its size is unknown, and shown
// once prerolled. The streaming thread sizes it, hence XInitThreads.
void FilterGraph::MakeWindow() {
  Window root = DefaultRootWindow(display_);
  unsigned long black = BlackPixel(display_, DefaultScreen(display_));
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, black, black);
  delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display_, window_, &delete_window_, 1);
  XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
  for (const char* name : {"handle-events", "handle-expose"})
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(video_sink_), name))
      g_object_set(video_sink_, name, FALSE, nullptr);
  GstBus* bus = gst_element_get_bus(playbin_);
  gst_bus_set_sync_handler(bus, OnSyncMessage, this, nullptr);
  gst_object_unref(bus);
}

// Called on the streaming thread, when the sink is ready to draw. A sink
// that does not scale takes the window's size as the picture's, so the
// window must have the picture's size before it is handed over; the sinks
// that know that size by now say so.
GstBusSyncReply FilterGraph::OnSyncMessage(GstBus*, GstMessage* message, gpointer data) {
  if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
  FilterGraph* graph = static_cast<FilterGraph*>(data);
  // the message comes from playbin's part that stands for the sink
  GstElement* sink = graph->video_sink_;
  if (GST_IS_VIDEO_SINK(sink) && GST_VIDEO_SINK_WIDTH(sink) > 0 && GST_VIDEO_SINK_HEIGHT(sink) > 0) {
    XResizeWindow(graph->display_, graph->window_, GST_VIDEO_SINK_WIDTH(sink),
                  GST_VIDEO_SINK_HEIGHT(sink));
    XSync(graph->display_, False);
    graph->sized_ = true;
  }
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), graph->window_);
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// For the sinks that scale, the window takes the size of the picture as it
// is meant to be seen, its pixels' aspect ratio applied.
void FilterGraph::ShowWindow() {
  GstPad* pad = sized_ ? nullptr : gst_element_get_static_pad(video_sink_, "sink");
  GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps)) {
    gint width = info.width, height = info.height;
    if (info.par_n > info.par_d)
      width = gint(gint64(width) * info.par_n / info.par_d);
    else if (info.par_n > 0 && info.par_n < info.par_d)
      height = gint(gint64(height) * info.par_d / info.par_n);
    XResizeWindow(display_, window_, width, height);
  }
  if (caps) gst_caps_unref(caps);
  if (pad) gst_object_unref(pad);
  // named only now: until then there is no video window to find
  XStoreName(display_, window_, kVideoWindowTitle);
  XMapWindow(display_, window_);
  XFlush(display_);
}

// True when the window has been closed.
bool FilterGraph::HandleWindowEvents() {
  bool closed = false;
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage &&
        static_cast<Atom>(event.xclient.data.l[0]) == delete_window_)
      closed = true;
    else if ((event.type == Expose && event.xexpose.count == 0) || event.type == ConfigureNotify)
      gst_video_overlay_expose(GST_VIDEO_OVERLAY(video_sink_));
  }
  return closed;
}

HRESULT FilterGraph::Preroll(const char* uri) {
  g_object_set(playbin_, "uri", uri, nullptr);
  // unused effects: each would be one more element in the stream
  guint flags = 0;
  g_object_get(playbin_, "flags", &flags, nullptr);
  flags &= ~(kPlaySoftVolume | kPlaySoftColorBalance);
  g_object_set(playbin_, "flags", flags, nullptr);
  GstElement* video_sink = nullptr;
  if (WaylandUsable()) {
    video_sink = gst_element_factory_make("waylandsink", nullptr);
  } else if (XInitThreads() && (display_ = XOpenDisplay(nullptr))) {
    video_sink = MakeXVideoSink(display_);
  }
  if (video_sink) {
    video_sink_ = video_sink;
    if (display_ && GST_IS_VIDEO_OVERLAY(video_sink)) MakeWindow();
  } else {
    // Without a display the video still sets the pace, as a window would,
    // so that a movie without sound lasts as long as it does elsewhere;
    // nothing is converted or drawn for it.
    video_sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(video_sink, "sync", TRUE, nullptr);
    g_object_set(playbin_, "flags", (flags | kPlayNativeVideo) & ~kPlayText, nullptr);
  }
  g_object_set(playbin_, "video-sink", video_sink, nullptr);
  GstElement* audio_sink = MakeAudioSink();
  bool sound = audio_sink != nullptr;
  if (!audio_sink) {
    // no device: keep real time all the same
    audio_sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(audio_sink, "sync", TRUE, nullptr);
    gst_object_ref_sink(audio_sink);
  }
  g_object_set(playbin_, "audio-sink", audio_sink, nullptr);
  gst_object_unref(audio_sink);

  GstBus* bus = gst_element_get_bus(playbin_);
  GstStateChangeReturn change = gst_element_set_state(playbin_, GST_STATE_PAUSED);
  bool streams_lost = false;
  std::string missing;
  HRESULT hr = S_OK;
  bool done = change == GST_STATE_CHANGE_SUCCESS || change == GST_STATE_CHANGE_NO_PREROLL;
  GstClockTime worked = ProcessCpuTime();
  while (!done) {
    // A refused state change still posts its ERROR; give it time to come.
    // Else wait while the pipeline is busy, as its messages and its work
    // show: when a demuxer fails while decodebin is still plugging it in,
    // decodebin can drop its error, and then nothing more ever happens.
    GstClockTime wait = change == GST_STATE_CHANGE_FAILURE ? 5 * GST_SECOND : 10 * GST_SECOND;
    GstMessage* message = gst_bus_timed_pop(bus, wait);
    if (!message && change != GST_STATE_CHANGE_FAILURE && ProcessCpuTime() - worked > 100 * GST_MSECOND) {
      worked = ProcessCpuTime();  // slow, not stuck
      continue;
    }
    if (!message) {
      hr = Fail(E_FAIL);
      break;
    }
    worked = ProcessCpuTime();
    GError* error = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        gst_message_parse_error(message, &error, nullptr);
        std::string text = error->message;
        if (!missing.empty()) text += " Needed: " + missing + ".";
        hr = Fail(HresultFromGstError(error), text);
        done = true;
        break;
      }
      case GST_MESSAGE_WARNING:
        gst_message_parse_warning(message, &error, nullptr);
        if (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND)
          streams_lost = true;
        break;
      case GST_MESSAGE_ELEMENT:
        if (gst_is_missing_plugin_message(message)) {
          gchar* description = gst_missing_plugin_message_get_description(message);
          if (!missing.empty()) missing += ", ";
          missing += description;
          g_free(description);
          streams_lost = true;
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

  gint videos = 0, audios = 0;
  g_object_get(playbin_, "n-video", &videos, "n-audio", &audios, nullptr);
  if (window_ && videos > 0) ShowWindow();
  bool video_lost = videos > 0 && !video_sink_;
  bool audio_lost = audios > 0 && !sound;
  if (streams_lost || (video_lost && audio_lost)) return VFW_S_PARTIAL_RENDER;
  if (video_lost) return VFW_S_VIDEO_NOT_RENDERED;
  if (audio_lost) return VFW_S_AUDIO_NOT_RENDERED;
  return S_OK;
}

HRESULT FilterGraph::Run() {
  running_ = true;
  if (!playbin_) return S_OK;
  if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return E_FAIL;
  return S_OK;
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
  GstBus* bus = gst_element_get_bus(playbin_);
  GstMessage* message = nullptr;
  bool closed = false;
  if (!window_) {
    GstClockTime wait = timeout < 0 ? GST_CLOCK_TIME_NONE : timeout * GST_MSECOND;
    message = gst_bus_timed_pop_filtered(
        bus, wait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  } else {
    // the bus and the window's events, whichever comes first
    GPollFD fds[2];
    gst_bus_get_pollfd(bus, &fds[0]);
    fds[0].events = G_IO_IN;
    fds[1].fd = ConnectionNumber(display_);
    fds[1].events = G_IO_IN;
    gint64 end = g_get_monotonic_time() + gint64(timeout) * 1000;
    for (;;) {
      message = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      if (message) break;
      closed = HandleWindowEvents();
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
    // a sink with a window of its own reports it closed as a resource gone
    // missing
    GstObject* source = GST_MESSAGE_SRC(message);
    bool from_sink = video_sink_ && (source == GST_OBJECT(video_sink_) ||
                                     gst_object_has_as_ancestor(source, GST_OBJECT(video_sink_)));
    bool closed = from_sink && error->domain == GST_RESOURCE_ERROR &&
                  error->code == GST_RESOURCE_ERROR_NOT_FOUND;
    *event_code = closed ? EC_USERABORT : EC_ERRORABORT;
    g_error_free(error);
  }
  gst_message_unref(message);
  return S_OK;
}

// A file name that is not UTF-8 (as in a Shift_JIS locale) in a failure's
// details for developers makes GStreamer warn on stderr; the failure itself
// is shown in a dialog, so that warning goes and every other stays.
void DropNonUtf8DetailsWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (g_str_has_prefix(message, "Trying to set debug field of error message, but string is not valid UTF-8"))
    return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

HRESULT CreateFilterGraph(REFIID iid, void** out) {
  static const bool started = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    gst_pb_utils_init();
    g_log_set_handler("GStreamer", G_LOG_LEVEL_WARNING, DropNonUtf8DetailsWarning, nullptr);
    return true;
  }();
  if (!started) return REGDB_E_CLASSNOTREG;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return REGDB_E_CLASSNOTREG;
  gst_object_ref_sink(playbin);
  g_signal_connect(playbin, "element-setup", G_CALLBACK(OnElementSetup), nullptr);
  FilterGraph* graph = new FilterGraph(playbin);
  HRESULT hr = graph->QueryInterface(iid, out);
  graph->Release();
  return hr;
}

GstElement* FilterGraphPipeline(IGraphBuilder* graph) {
  FilterGraph* ours = dynamic_cast<FilterGraph*>(graph);
  return ours ? ours->pipeline() : nullptr;
}

DWORD WINAPI AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD length) {
  if (!buffer || length == 0) return 0;
  // GStreamer's own words when they are about this failure and fit, else ours
  std::string text;
  bool own = hr == last_failure.hr && !last_failure.text.empty() &&
             ConvertText("UTF-8", AnsiCharset().c_str(), last_failure.text, text) &&
             text.size() < length;
  if (!own) {
    const char* fixed = MediaErrorText(hr);
    text = fixed ? fixed : "";
  }
  if (text.empty() || text.size() >= length) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
