#include "linux/graph/sinks.h"

#include <dirent.h>
#include <glob.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

#include "linux/common/identity.h"
#include "linux/graph/sound_server.h"

namespace {

// A sink that renders sound takes a buffer within its device's buffer time
// (pulsesink's is 200 ms); one that has held a buffer for this long has a
// server that stopped taking the sound. A working server can keep it
// waiting for seconds on a user's machine: one swapped out under memory
// pressure and paged back in, one whose device wakes from suspend (a
// Bluetooth headset reconnecting), a seek on an old machine whose video
// decoder takes long over the first picture after it. The bound is well
// past those, and short enough that a frozen server ends the run rather
// than leaving a still picture for good.
constexpr uint64_t kSoundSinkStall = 15ull * 1000 * 1000 * 1000;  // ns, on the pipeline's clock

constexpr char kSoundFlowKey[] = "tolvenik-sound-flow";

// What has reached a sound server's sink, counted on its streaming thread.
struct SoundFlow {
  std::string server;  // its address, as the client library gave it
  std::atomic<uint64_t> buffers{0};
  std::atomic<bool> ended{false};  // its stream's end has come, and no data follows
};

// The path of a server's Unix socket, from its address ("unix:PATH", a bare
// path, either after a "{machine}" prefix); "" for any other address.
std::string SocketPath(std::string address) {
  if (!address.empty() && address[0] == '{') address.erase(0, address.find('}') + 1);
  if (address.compare(0, 5, "unix:") == 0) address.erase(0, 5);
  return !address.empty() && address[0] == '/' ? address : "";
}

// The host and port of a server reached over TCP ("tcp:HOST:PORT",
// "tcp6:[HOST]:PORT", the port 4713 when none is given, as the client
// library reads them); false for any other address.
bool TcpHostAndPort(std::string address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '{') address.erase(0, address.find('}') + 1);
  if (address.compare(0, 4, "tcp:") == 0)
    address.erase(0, 4);
  else if (address.compare(0, 5, "tcp6:") == 0)
    address.erase(0, 5);
  else
    return false;
  port = "4713";
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return false;
    host = address.substr(1, close - 1);
    if (address.compare(close + 1, 1, ":") == 0) port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    if (colon != std::string::npos) port = address.substr(colon + 1);
  }
  return !host.empty();
}

bool SameInetAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    auto *x = reinterpret_cast<const sockaddr_in*>(a), *y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto *x = reinterpret_cast<const sockaddr_in6*>(a), *y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// Whether the socket's peer is the server: its Unix socket at `path`, or
// one of the addresses of `tcp`.
bool PeerIs(int fd, const std::string& path, const addrinfo* tcp) {
  sockaddr_storage peer = {};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_UNIX) {
    const auto* unix_peer = reinterpret_cast<const sockaddr_un*>(&peer);
    return !path.empty() && strncmp(unix_peer->sun_path, path.c_str(), sizeof unix_peer->sun_path) == 0;
  }
  for (const addrinfo* at = tcp; at; at = at->ai_next)
    if (SameInetAddress(reinterpret_cast<const sockaddr*>(&peer), at->ai_addr)) return true;
  return false;
}

// Shuts down the process's connections to the server at `address`, as if it
// had gone away: the client library then fails every wait on it, and the
// sink's own waits (its stream corked as it stops) end. The descriptors
// stay open for their owner to close.
void HangUpOn(const std::string& address) {
  std::string path = SocketPath(address), host, port;
  addrinfo* tcp = nullptr;
  // the client library has looked the name up already, so this answers at once
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  if (TcpHostAndPort(address, host, port) && getaddrinfo(host.c_str(), port.c_str(), &hints, &tcp) != 0) tcp = nullptr;
  if (path.empty() && !tcp) return;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      int fd = atoi(entry->d_name);
      if (fd <= 2 || fd == dirfd(fds)) continue;
      if (PeerIs(fd, path, tcp)) shutdown(fd, SHUT_RDWR);
    }
    closedir(fds);
  }
  if (tcp) freeaddrinfo(tcp);
}

void FreeSoundFlow(gpointer flow) { delete static_cast<SoundFlow*>(flow); }

GstPadProbeReturn OnSoundFlow(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* flow = static_cast<SoundFlow*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    ++flow->buffers;
    return GST_PAD_PROBE_OK;
  }
  GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
  if (type == GST_EVENT_EOS) flow->ended = true;
  if (type == GST_EVENT_FLUSH_STOP || type == GST_EVENT_STREAM_START) flow->ended = false;
  return GST_PAD_PROBE_OK;
}

// In PLAYING, with no state change under way.
bool SteadilyPlaying(GstElement* element) {
  GST_OBJECT_LOCK(element);
  bool playing = GST_STATE(element) == GST_STATE_PLAYING && GST_STATE_PENDING(element) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(element);
  return playing;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// ALSA's default goes to a card, unless a configuration sends it elsewhere.
bool AlsaMayHaveADevice() {
  glob_t found;
  bool card = glob("/dev/snd/pcmC*D*p", 0, nullptr, &found) == 0;
  globfree(&found);
  const char* home = getenv("HOME");
  return card || Exists("/etc/asound.conf") || (home && *home && Exists(std::string(home) + "/.asoundrc"));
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
    g_autoptr(GstStructure) properties =
        gst_structure_new("properties", "application.name", G_TYPE_STRING, kProgramName, "application.icon_name",
                          G_TYPE_STRING, kDesktopEntryId, "media.role", G_TYPE_STRING, videos > 0 ? "video" : "music",
                          "media.name", G_TYPE_STRING, naming->media_name.c_str(), nullptr);
    g_autoptr(GstElement) sink = gst_pad_get_parent_element(pad);
    g_object_set(sink, "stream-properties", properties, nullptr);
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

namespace {

// A sound server's sink, floating, not yet opened: its stream named, and
// what it is given counted for SoundSinkStopped.
GstElement* PulseSink(GstElement* playbin, const std::string& media_name, const std::string& server) {
  GstElement* pulse = gst_element_factory_make("pulsesink", nullptr);
  if (!pulse) return nullptr;
  g_object_set(pulse, "client-name", kProgramName, nullptr);
  g_autoptr(GstPad) pad = gst_element_get_static_pad(pulse, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnSoundEvent, new StreamNaming{playbin, media_name},
                    FreeStreamNaming);
  auto* flow = new SoundFlow;
  flow->server = server;
  g_object_set_data_full(G_OBJECT(pulse), kSoundFlowKey, flow, FreeSoundFlow);
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    OnSoundFlow, flow, nullptr);
  return pulse;
}

constexpr char kLateSoundKey[] = "tolvenik-late-sound";
constexpr char kStandInName[] = "stand-in";
constexpr char kJoinedName[] = "sound";

// A sound server that took the connection and missed the start: the movie
// starts in real time into a stand-in, and a thread waits for the server;
// once it answers, the thread opens the server's sink, and the stand-in
// gives way to it at the next buffer, and the sound joins there. The bin
// is the stream's volume for the graph throughout: what is set while the
// server is away is carried to its sink at the join, and handed on after.
struct LateSound {
  GstElement* playbin;  // holds the bin, so outlives it
  std::string media_name;
  FoundSoundServer found;
  GstElement* bin;  // the sink playbin is given; holds this
  GstPad* out;      // the caller's reference: where the stand-in or the server's sink takes the sound
  std::string address = {};
  // the converters and the server's sink, opened, waiting for the join: the
  // caller's references
  std::vector<GstElement*> joining = {};
  std::atomic<bool> stop{false};
  std::thread waiter = {};
  std::mutex controls = {};  // the four below
  double volume = 1.0;
  bool mute = false;
  bool volume_set = false, mute_set = false;  // by the graph, while the server was away
  GstElement* joined = nullptr;               // the server's sink, once in the bin
};

void DropJoining(LateSound* late) {
  for (GstElement* element : late->joining) CloseSink(element);
  late->joining.clear();
}

// With the bin, on the thread that releases it.
void FreeLateSound(gpointer data) {
  auto* late = static_cast<LateSound*>(data);
  late->stop = true;
  if (late->waiter.joinable()) late->waiter.join();
  DropJoining(late);
  gst_object_unref(late->out);
  delete late;
}

enum { kVolumeProperty = 1, kMuteProperty };

LateSound* LateOf(GObject* bin) { return static_cast<LateSound*>(g_object_get_data(bin, kLateSoundKey)); }

void SetLateControl(GObject* bin, guint id, const GValue* value, GParamSpec*) {
  LateSound* late = LateOf(bin);
  if (!late) return;
  std::lock_guard<std::mutex> hold(late->controls);
  if (late->joined) {
    g_object_set_property(G_OBJECT(late->joined), id == kVolumeProperty ? "volume" : "mute", value);
  } else if (id == kVolumeProperty) {
    late->volume = g_value_get_double(value);
    late->volume_set = true;
  } else {
    late->mute = g_value_get_boolean(value);
    late->mute_set = true;
  }
}

// Once joined, the server's own: a mixer may have changed it since.
void GetLateControl(GObject* bin, guint id, GValue* value, GParamSpec*) {
  LateSound* late = LateOf(bin);
  if (!late) return;
  std::lock_guard<std::mutex> hold(late->controls);
  if (late->joined)
    g_object_get_property(G_OBJECT(late->joined), id == kVolumeProperty ? "volume" : "mute", value);
  else if (id == kVolumeProperty)
    g_value_set_double(value, late->volume);
  else
    g_value_set_boolean(value, late->mute);
}

void InitLateSoundClass(gpointer klass, gpointer) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = SetLateControl;
  object_class->get_property = GetLateControl;
  g_object_class_override_property(object_class, kVolumeProperty, "volume");
  g_object_class_override_property(object_class, kMuteProperty, "mute");
}

// A bin with the stream volume's "volume" and "mute", as the server's sink
// has them.
GType LateSoundType() {
  static const GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(GstBinClass);
    info.class_init = InitLateSoundClass;
    info.instance_size = sizeof(GstBin);
    GType bin = g_type_register_static(GST_TYPE_BIN, "TolvenikLateSound", &info, GTypeFlags(0));
    const GInterfaceInfo volume = {};
    g_type_add_interface_static(bin, GST_TYPE_STREAM_VOLUME, &volume);
    return bin;
  }();
  return type;
}

// On the waiting thread, once the server has answered: the server's sink
// opened, so that the streaming thread never waits on the server, behind
// converters that turn whatever the decoder gives into what the sink
// takes: the stand-in took the sound as it came, and AAC's and MP3's
// decoders give planar floats, which the sink refuses. False when it does
// not open.
bool OpenJoining(LateSound* late) {
  GstElement* pulse = PulseSink(late->playbin, late->media_name, late->address);
  if (!pulse) return false;
  // the sink goes on without prerolling, as the pipeline plays already;
  // the server is the one the client library finds, as at the start
  g_object_set(pulse, "async", FALSE, nullptr);
  gst_object_set_name(GST_OBJECT(pulse), kJoinedName);
  for (const char* converter : {"audioconvert", "audioresample"}) {
    GstElement* element = gst_element_factory_make(converter, nullptr);
    if (element) late->joining.push_back(GST_ELEMENT(gst_object_ref_sink(element)));
  }
  pulse = OpenSink(pulse);
  if (!pulse || late->joining.size() != 2) {
    if (pulse) CloseSink(pulse);
    DropJoining(late);
    return false;
  }
  late->joining.push_back(pulse);
  return true;
}

// The swap waits for a buffer, not an event: between buffers the stream's
// events (its start, caps, segment) are on their way to the stand-in, and
// the server's sink, linked in then, would get them out of order.
constexpr GstPadProbeType kAtABuffer =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

// On the streaming thread, with the sound held before the stand-in. Sound
// the server's sink would refuse even so stays with the stand-in: a refusal
// once it plays would end the movie there.
GstPadProbeReturn OnServerAnswered(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* late = static_cast<LateSound*>(data);
  GstElement *convert = late->joining[0], *pulse = late->joining.back();
  // linked in the bin: an element that changes parents loses its links
  for (GstElement* element : late->joining) gst_bin_add(GST_BIN(late->bin), element);
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  g_autoptr(GstPad) convert_in = gst_element_get_static_pad(convert, "sink");
  if (!gst_element_link_many(convert, late->joining[1], pulse, nullptr) || !caps ||
      !gst_pad_query_accept_caps(convert_in, caps)) {
    for (GstElement* element : late->joining) gst_bin_remove(GST_BIN(late->bin), element);
    DropJoining(late);
    return GST_PAD_PROBE_REMOVE;
  }
  g_autoptr(GstElement) from = gst_pad_get_parent_element(pad);
  g_autoptr(GstElement) stand_in = gst_bin_get_by_name(GST_BIN(late->bin), kStandInName);
  gst_element_unlink(from, stand_in);
  // out of the bin first, so that no state change of the pipeline's (its
  // start, a pause) reaches it once it is stopped
  gst_bin_remove(GST_BIN(late->bin), stand_in);
  gst_element_set_state(stand_in, GST_STATE_NULL);
  {
    std::lock_guard<std::mutex> hold(late->controls);
    if (late->volume_set) g_object_set(pulse, "volume", late->volume, nullptr);
    if (late->mute_set) g_object_set(pulse, "mute", late->mute, nullptr);
    late->joined = pulse;
  }
  gst_element_link(from, convert);
  // the server's sink first, so that nothing reaches one not playing yet
  for (auto element = late->joining.rbegin(); element != late->joining.rend(); ++element)
    gst_element_sync_state_with_parent(*element);
  for (GstElement* element : late->joining) gst_object_unref(element);
  late->joining.clear();
  return GST_PAD_PROBE_REMOVE;
}

// Floating, not yet opened; null when its parts cannot be made.
GstElement* LateSoundSink(GstElement* playbin, const std::string& media_name, const FoundSoundServer& found) {
  GstElement* bin = GST_ELEMENT(g_object_new(LateSoundType(), nullptr));
  GstElement* in = gst_element_factory_make("identity", nullptr);
  GstElement* stand_in = gst_element_factory_make("fakesink", kStandInName);
  if (!in || !stand_in) {
    for (GstElement* element : {bin, in, stand_in})
      if (element) gst_object_unref(gst_object_ref_sink(element));
    return nullptr;
  }
  g_object_set(stand_in, "sync", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(bin), in, stand_in, nullptr);
  gst_element_link(in, stand_in);
  g_autoptr(GstPad) sink = gst_element_get_static_pad(in, "sink");
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
  auto* late = new LateSound{playbin, media_name, found, bin, gst_element_get_static_pad(in, "src")};
  g_object_set_data_full(G_OBJECT(bin), kLateSoundKey, late, FreeLateSound);
  late->waiter = std::thread([late] {
    late->address = AwaitSoundServer(late->found, late->stop);
    if (!late->address.empty() && OpenJoining(late))
      gst_pad_add_probe(late->out, kAtABuffer, OnServerAnswered, late, nullptr);
  });
  return bin;
}

}  // namespace

// Only sinks that can have a device behind them are tried: a sound server
// that answers (or will), then ALSA.
GstElement* OpenAudioSink(GstElement* playbin, const std::string& media_name) {
  FoundSoundServer found = FindSoundServer();
  if (!found.address.empty()) {
    // The server that answered, so that the sink neither looks again nor
    // starts one. Given as the sink's "server", it would name the client
    // "Tolvenik@SERVER", which mixers show and remember volumes by; given to
    // the client library where it looks first, it leaves the name alone.
    // The threads that run by now read no environment: the pipeline's
    // clock starts its own only once the pipeline plays, the Wayland
    // window's reader reads the compositor's socket alone, and an X
    // server's connecting thread has read its authority by the time it
    // waits for the server's answer.
    g_setenv("PULSE_SERVER", found.address.c_str(), TRUE);
    if (GstElement* sink = OpenSink(PulseSink(playbin, media_name, found.address))) return sink;
  } else if (found.waiting) {
    // as above, the one that took the connection, for the sink that joins
    // once it answers
    if (!found.waiting_at.empty()) g_setenv("PULSE_SERVER", found.waiting_at.c_str(), TRUE);
    if (GstElement* sink = OpenSink(LateSoundSink(playbin, media_name, found))) return sink;
  }
  return AlsaMayHaveADevice() ? OpenSink(gst_element_factory_make("alsasink", nullptr)) : nullptr;
}

GstElement* MakeClockSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  return GST_ELEMENT(gst_object_ref_sink(sink));
}

namespace {

// The sink that talks to the server: a late server's, once it has joined
// (the bin holds it from then on); null for any other.
GstElement* ServerSink(GstElement* sink) {
  GstElement* joined = sink && GST_IS_BIN(sink) ? gst_bin_get_by_name(GST_BIN(sink), kJoinedName) : nullptr;
  if (joined) gst_object_unref(joined);
  if (joined) return joined;
  return sink && g_object_get_data(G_OBJECT(sink), kSoundFlowKey) ? sink : nullptr;
}

}  // namespace

void HangUpOnSoundServer(GstElement* sink) {
  sink = ServerSink(sink);
  if (sink) HangUpOn(static_cast<SoundFlow*>(g_object_get_data(G_OBJECT(sink), kSoundFlowKey))->server);
}

bool SoundSinkStopped(GstElement* sink, SoundProgress& progress, uint64_t now) {
  sink = ServerSink(sink);
  auto* flow = sink ? static_cast<SoundFlow*>(g_object_get_data(G_OBJECT(sink), kSoundFlowKey)) : nullptr;
  if (!flow) return false;
  uint64_t taken = flow->buffers;
  // A sink that prerolls (after a seek) holds its buffer by design, and is
  // not playing. Once it has, it plays on alone while the pipeline waits
  // for the others to preroll (a slow video decoder's first picture after
  // the seek), and waits on a clock that has not been given its new start:
  // only a pipeline that plays too has a sink that should take its sound.
  g_autoptr(GstElement) pipeline = GST_ELEMENT(gst_object_ref(sink));
  while (GstElement* parent = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(pipeline)))) {
    gst_object_unref(pipeline);
    pipeline = parent;
  }
  bool playing = SteadilyPlaying(sink) && SteadilyPlaying(pipeline);
  if (!progress.looked || taken != progress.taken || flow->ended || !playing) {
    progress = {taken, now, true};
    return false;
  }
  if (now - progress.since < kSoundSinkStall) return false;
  // Nothing new may also mean that nothing came (a stream read slowly): the
  // sink's stream lock is held only while it renders what it was given.
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  bool holding = !GST_PAD_STREAM_TRYLOCK(pad);
  if (!holding) GST_PAD_STREAM_UNLOCK(pad);
  if (holding) HangUpOn(flow->server);
  return holding;
}
