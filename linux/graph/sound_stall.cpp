#include "linux/graph/sound_stall.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gst/gst.h>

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

SoundFlow* FlowOf(GstElement* sink) {
  return static_cast<SoundFlow*>(g_object_get_data(G_OBJECT(sink), kSoundFlowKey));
}

// For gst_iterator_find_custom: 0 for the element that counts a flow.
gint HasNoFlow(gconstpointer child, gconstpointer) {
  return FlowOf(GST_ELEMENT(g_value_get_object(static_cast<const GValue*>(child)))) ? 0 : 1;
}

// The sink that talks to the server: `sink` itself, or a late server's
// once it has joined (the bin holds it from then on); null for any other.
GstElement* ServerSink(GstElement* sink) {
  if (!sink) return nullptr;
  if (FlowOf(sink)) return sink;
  if (!GST_IS_BIN(sink)) return nullptr;
  GValue found = G_VALUE_INIT;
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(sink));
  GstElement* joined = nullptr;
  if (gst_iterator_find_custom(children, HasNoFlow, &found, nullptr)) {
    joined = GST_ELEMENT(g_value_get_object(&found));
    g_value_unset(&found);  // the bin holds it
  }
  gst_iterator_free(children);
  return joined;
}

}  // namespace

void WatchSoundFlow(GstElement* sink, const std::string& server) {
  auto* flow = new SoundFlow;
  flow->server = server;
  g_object_set_data_full(G_OBJECT(sink), kSoundFlowKey, flow, FreeSoundFlow);
  g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                 GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    OnSoundFlow, flow, nullptr);
}

void HangUpOnSoundServer(GstElement* sink) {
  sink = ServerSink(sink);
  if (sink) HangUpOn(FlowOf(sink)->server);
}

bool SoundSinkStopped(GstElement* sink, SoundProgress& progress, uint64_t now) {
  sink = ServerSink(sink);
  SoundFlow* flow = sink ? FlowOf(sink) : nullptr;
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
