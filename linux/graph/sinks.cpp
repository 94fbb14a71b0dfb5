#include "linux/graph/sinks.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include "linux/graph/decoder_threads.h"
#include "linux/common/identity.h"

namespace {

// How long the sound server is given to take the connection and answer. A
// local one answers within milliseconds, one across a network within a few
// hundred; one that has not answered by then (stopped, or on a host that
// drops the packets) is taken as not there, and the movie plays without
// sound rather than waiting for it for good.
constexpr std::chrono::milliseconds kSoundServerAnswer{1000};

std::vector<std::string> Matches(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  return paths;
}

bool PathsMatch(const char* pattern) { return !Matches(pattern).empty(); }

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string FromEnv(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// The socket of the sound server of the user's login session. libpulse 16
// finds it only through XDG_RUNTIME_DIR, which sudo, cron and some remote
// logins leave unset.
std::string SessionSocket() { return "/run/user/" + std::to_string(getuid()) + "/pulse/native"; }

// A line of a client.conf that names a server or a way to one, or takes in
// another file; comments start with '#' or ';'.
bool LeadsToServer(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  for (const char* key : {"default-server", "auto-connect-", ".include"})
    if (line.compare(start, strlen(key), key) == 0) return true;
  return false;
}

// `path` and the files of its ".d" folder, as libpulse reads them.
bool ConfigLeadsToServer(const std::string& path) {
  std::vector<std::string> files = Matches(path + ".d/*.conf");
  files.push_back(path);
  for (const std::string& name : files) {
    std::ifstream file(name);
    for (std::string line; std::getline(file, line);)
      if (LeadsToServer(line)) return true;
  }
  return false;
}

// Whether any route by which libpulse 16 finds its server could lead to
// one, judged from the environment and the files alone, so that a run
// with no server to find loads no library and connects nowhere. The
// routes: PULSE_SERVER; the X root window, which libpulse reads only for a
// login over ssh (whose display is the far machine's, and so is the server
// it names); default-server in client.conf; the socket in the runtime
// folder (PULSE_RUNTIME_PATH, $XDG_RUNTIME_DIR/pulse, or the one linked
// from the user's configuration folder); the system's socket; and the
// login session's. Where unsure it says yes: a wrong yes costs an attempt
// to connect, a wrong no the sound.
bool SoundServerMayBeThere() {
  if (!FromEnv("PULSE_SERVER").empty()) return true;
  if (!FromEnv("SSH_CONNECTION").empty() && !FromEnv("DISPLAY").empty()) return true;
  std::string home = FromEnv("HOME");
  std::string config = FromEnv("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home + "/.config";
  std::vector<std::string> config_folders;
  if (!config.empty()) config_folders.push_back(config + "/pulse");
  if (!home.empty()) config_folders.push_back(home + "/.pulse");
  std::vector<std::string> sockets = {"/var/run/pulse/native", SessionSocket()};
  if (!FromEnv("PULSE_RUNTIME_PATH").empty()) sockets.push_back(FromEnv("PULSE_RUNTIME_PATH") + "/native");
  if (!FromEnv("XDG_RUNTIME_DIR").empty()) sockets.push_back(FromEnv("XDG_RUNTIME_DIR") + "/pulse/native");
  for (const std::string& folder : config_folders)
    for (const std::string& socket : Matches(folder + "/*-runtime/native")) sockets.push_back(socket);
  for (const std::string& socket : sockets)
    if (Exists(socket)) return true;
  std::vector<std::string> configs = {"/etc/pulse/client.conf"};
  if (!FromEnv("PULSE_CLIENTCONFIG").empty()) configs.push_back(FromEnv("PULSE_CLIENTCONFIG"));
  for (const std::string& folder : config_folders) configs.push_back(folder + "/client.conf");
  for (const std::string& path : configs)
    if (ConfigLeadsToServer(path)) return true;
  return false;
}

// The part of libpulse used here. It is loaded rather than linked: it is
// there whenever the sound server's sink is, and it costs a run with no
// server to find nothing. It stays loaded, for the sink.
struct PulseLibrary {
  decltype(&pa_mainloop_new) mainloop_new;
  decltype(&pa_mainloop_get_api) mainloop_get_api;
  decltype(&pa_mainloop_prepare) mainloop_prepare;
  decltype(&pa_mainloop_poll) mainloop_poll;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&pa_mainloop_free) mainloop_free;
  decltype(&pa_context_new) context_new;
  decltype(&pa_context_connect) context_connect;
  decltype(&pa_context_get_state) context_get_state;
  decltype(&pa_context_get_server) context_get_server;
  decltype(&pa_context_disconnect) context_disconnect;
  decltype(&pa_context_unref) context_unref;
};

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

bool LoadPulse(PulseLibrary& pa) {
  void* library = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_LOCAL);
  return library && Find(library, "pa_mainloop_new", pa.mainloop_new) &&
         Find(library, "pa_mainloop_get_api", pa.mainloop_get_api) &&
         Find(library, "pa_mainloop_prepare", pa.mainloop_prepare) &&
         Find(library, "pa_mainloop_poll", pa.mainloop_poll) &&
         Find(library, "pa_mainloop_dispatch", pa.mainloop_dispatch) &&
         Find(library, "pa_mainloop_free", pa.mainloop_free) && Find(library, "pa_context_new", pa.context_new) &&
         Find(library, "pa_context_connect", pa.context_connect) &&
         Find(library, "pa_context_get_state", pa.context_get_state) &&
         Find(library, "pa_context_get_server", pa.context_get_server) &&
         Find(library, "pa_context_disconnect", pa.context_disconnect) &&
         Find(library, "pa_context_unref", pa.context_unref);
}

// The address of the server that answers at `server`, or wherever the
// library finds one when it is null, before `deadline`; "" when none does.
// No server is started for the asking.
std::string Answering(const PulseLibrary& pa, const char* server, std::chrono::steady_clock::time_point deadline) {
  pa_mainloop* loop = pa.mainloop_new();
  if (!loop) return {};
  // named by the library after the program, as the sink's own connection is
  pa_context* context = pa.context_new(pa.mainloop_get_api(loop), nullptr);
  std::string address;
  if (context && pa.context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
    for (;;) {
      pa_context_state_t state = pa.context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        const char* answered = pa.context_get_server(context);
        if (answered) address = answered;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (!PA_CONTEXT_IS_GOOD(state) || left.count() <= 0) break;
      if (pa.mainloop_prepare(loop, int(left.count())) < 0 || pa.mainloop_poll(loop) < 0 ||
          pa.mainloop_dispatch(loop) < 0)
        break;
    }
    pa.context_disconnect(context);
  }
  if (context) pa.context_unref(context);
  pa.mainloop_free(loop);
  return address;
}

// The address of a sound server that answers, by libpulse's own routes and
// then, when the environment names no server and no runtime folder, at the
// login session's socket; "" when none answers within kSoundServerAnswer.
std::string FindSoundServer() {
  if (!SoundServerMayBeThere()) return {};
  PulseLibrary pa;
  if (!LoadPulse(pa)) return {};
  auto deadline = std::chrono::steady_clock::now() + kSoundServerAnswer;
  std::string address = Answering(pa, nullptr, deadline);
  bool unnamed =
      FromEnv("PULSE_SERVER").empty() && FromEnv("PULSE_RUNTIME_PATH").empty() && FromEnv("XDG_RUNTIME_DIR").empty();
  if (address.empty() && unnamed && Exists(SessionSocket())) address = Answering(pa, SessionSocket().c_str(), deadline);
  return address;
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

// What the sound stream is to be told about itself.
struct StreamNaming {
  GstElement* playbin;  // holds the sink, so outlives the probe
  std::string media_name;
  bool described = false;  // its properties set
  bool named = false;      // its name sent
  bool telling = false;    // the name's own tag is on its way in
};

void FreeStreamNaming(gpointer naming) { delete static_cast<StreamNaming*>(naming); }

// pulsesink makes its stream when its first caps arrive, with the
// properties it holds then; by then playbin has linked every stream of the
// file, and knows whether one is video. The stream is made named "Playback
// Stream" whatever it is told, and renamed after the title of each tag that
// comes after: it is given the file's name, as the window's title has it,
// and the file's own tags, whose title, description or location would
// rename it again, are kept from it.
GstPadProbeReturn OnSoundEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* naming = static_cast<StreamNaming*>(data);
  GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
  if (type == GST_EVENT_TAG) return naming->telling ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  if (type == GST_EVENT_CAPS && !naming->described) {
    naming->described = true;
    gint videos = 0;
    g_object_get(naming->playbin, "n-video", &videos, nullptr);
    GstStructure* properties =
        gst_structure_new("properties", "application.name", G_TYPE_STRING, kProgramName, "application.icon_name",
                          G_TYPE_STRING, kDesktopEntryId, "media.role", G_TYPE_STRING, videos > 0 ? "video" : "music",
                          "media.name", G_TYPE_STRING, naming->media_name.c_str(), nullptr);
    GstElement* sink = gst_pad_get_parent_element(pad);
    g_object_set(sink, "stream-properties", properties, nullptr);
    gst_object_unref(sink);
    gst_structure_free(properties);
  } else if (type == GST_EVENT_SEGMENT && naming->described && !naming->named) {
    // the stream is there now; the tag goes in on this thread, ahead of the
    // segment
    naming->named = true;
    naming->telling = true;
    gst_pad_send_event(pad, gst_event_new_tag(gst_tag_list_new(GST_TAG_TITLE, naming->media_name.c_str(), nullptr)));
    naming->telling = false;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* OpenSink(GstElement* sink) {
  if (!sink) return nullptr;
  gst_object_ref_sink(sink);
  // An X sink draws into the layer's window, whose events the graph takes.
  // Its own event thread would start at READY, poll every 50 ms, and take
  // as long again to stop when told to.
  for (const char* name : {"handle-events", "handle-expose"})
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name)) g_object_set(sink, name, FALSE, nullptr);
  if (gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS) return sink;
  CloseSink(sink);
  return nullptr;
}

void CloseSink(GstElement* sink) {
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
}

// Only sinks that can have a device behind them are tried: a sound server
// that answers, then ALSA.
GstElement* OpenAudioSink(GstElement* playbin, const std::string& media_name) {
  std::string server = FindSoundServer();
  if (!server.empty()) {
    GstElement* pulse = gst_element_factory_make("pulsesink", nullptr);
    // The server that answered, so that the sink neither looks again nor
    // starts one. Given as the sink's "server", it would name the client
    // "Tolvenik@SERVER", which mixers show and remember volumes by; given to
    // the client library where it looks first, it leaves the name alone.
    // Nothing else in the process reads the environment by now.
    g_setenv("PULSE_SERVER", server.c_str(), TRUE);
    if (pulse) g_object_set(pulse, "client-name", kProgramName, nullptr);
    if (GstElement* sink = OpenSink(pulse)) {
      GstPad* pad = gst_element_get_static_pad(sink, "sink");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnSoundEvent, new StreamNaming{playbin, media_name},
                        FreeStreamNaming);
      gst_object_unref(pad);
      return sink;
    }
  }
  // ALSA's default goes to a card, unless a configuration sends it elsewhere
  std::string home = FromEnv("HOME");
  bool alsa =
      PathsMatch("/dev/snd/pcmC*D*p") || Exists("/etc/asound.conf") || (!home.empty() && Exists(home + "/.asoundrc"));
  return alsa ? OpenSink(gst_element_factory_make("alsasink", nullptr)) : nullptr;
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
