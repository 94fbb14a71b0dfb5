#include "linux/sinks.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xvlib.h>
#include <gst/gst.h>

#include "linux/decoder_threads.h"

namespace {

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

bool HasXvImagePort(Display* display) {
  unsigned version, release, request, event, error;
  if (XvQueryExtension(display, &version, &release, &request, &event, &error) != Success) return false;
  unsigned count = 0;
  XvAdaptorInfo* adaptors = nullptr;
  if (XvQueryAdaptors(display, DefaultRootWindow(display), &count, &adaptors) != Success) return false;
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    const XvAdaptorInfo& adaptor = adaptors[i];
    if ((adaptor.type & XvInputMask) && (adaptor.type & XvImageMask) && adaptor.num_ports > 0) found = true;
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

// The sink made by `factory`, taken to READY; null when either fails.
GstElement* Opened(const char* factory) {
  GstElement* sink = gst_element_factory_make(factory, nullptr);
  if (!sink) return nullptr;
  gst_object_ref_sink(sink);
  // An X sink draws into the layer's window, whose events the graph takes.
  // Its own event thread would start at READY, poll every 50 ms, and take
  // as long again to stop when told to.
  for (const char* name : {"handle-events", "handle-expose"})
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name)) g_object_set(sink, name, FALSE, nullptr);
  if (gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS) return sink;
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
  return nullptr;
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
  if (!gst_structure_get_int(format, "width", &width) || !gst_structure_get_int(format, "height", &height))
    return GST_PAD_PROBE_OK;
  gint fps_n = 0, fps_d = 1;
  gst_structure_get_fraction(format, "framerate", &fps_n, &fps_d);
  g_object_set(decoder, "max-threads", DecoderThreads(width, height, fps_n, fps_d, UsableCpus()), nullptr);
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool WaylandUsable() {
  const char* name = getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  if (name[0] == '/') return SocketAccepts(name);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return runtime && SocketAccepts(std::string(runtime) + "/" + name);
}

GstElement* OpenWaylandSink() { return Opened("waylandsink"); }

// OpenGL in software costs several times the CPU of plain X images.
GstElement* OpenXVideoSink(Display* display) {
  GstElement* sink = nullptr;
  if (HasXvImagePort(display)) sink = Opened("xvimagesink");
  if (!sink && HasHardwareGl(display)) sink = Opened("glimagesink");
  if (!sink) sink = Opened("ximagesink");
  return sink;
}

// Only sinks that can have a device behind them are tried: a sound server
// whose socket is there, then ALSA.
GstElement* OpenAudioSink() {
  const char* server = getenv("PULSE_SERVER");
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const char* home = getenv("HOME");
  struct stat info;
  bool pulse = (server && *server) || (runtime && stat((std::string(runtime) + "/pulse/native").c_str(), &info) == 0);
  // ALSA's default goes to a card, unless a configuration sends it elsewhere
  bool alsa = PathsMatch("/dev/snd/pcmC*D*p") || stat("/etc/asound.conf", &info) == 0 ||
              (home && stat((std::string(home) + "/.asoundrc").c_str(), &info) == 0);
  for (const char* name : {pulse ? "pulsesink" : nullptr, alsa ? "alsasink" : nullptr})
    if (GstElement* sink = name ? Opened(name) : nullptr) return sink;
  return nullptr;
}

GstElement* MakeClockSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  return GST_ELEMENT(gst_object_ref_sink(sink));
}

void LimitDecoderThreads(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER) ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    return;
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnDecoderCaps, element, nullptr);
  gst_object_unref(pad);
}
