#include "linux/graph/late_sound.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

namespace {

constexpr char kLateSoundKey[] = "tolvenik-late-sound";
constexpr char kStandInName[] = "stand-in";
constexpr char kJoinedName[] = "sound";  // the server's sink in the bin, as GStreamer's logs name it

// A sound server that took the connection and missed the start: the movie
// starts in real time into a stand-in, and a thread waits for the server;
// once it answers, the thread opens the server's sink, and the stand-in
// gives way to it at the next buffer, and the sound joins there. The bin
// is the stream's volume for the graph throughout: what is set while the
// server is away is carried to its sink at the join, and handed on after.
struct LateSound {
  std::function<GstElement*(const std::string& address)> open_server_sink;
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

void Close(GstElement* element) {
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
}

void DropJoining(LateSound* late) {
  for (GstElement* element : late->joining) Close(element);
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
  GstElement* pulse = late->open_server_sink(late->address);
  if (!pulse) return false;
  // the sink goes on without prerolling, as the pipeline plays already;
  // the server is the one the client library finds, as at the start
  g_object_set(pulse, "async", FALSE, nullptr);
  gst_object_set_name(GST_OBJECT(pulse), kJoinedName);
  for (const char* converter : {"audioconvert", "audioresample"}) {
    GstElement* element = gst_element_factory_make(converter, nullptr);
    if (element) late->joining.push_back(GST_ELEMENT(gst_object_ref_sink(element)));
  }
  if (late->joining.size() != 2) {
    Close(pulse);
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

}  // namespace

GstElement* LateSoundSink(const FoundSoundServer& found,
                          std::function<GstElement*(const std::string& address)> open_server_sink) {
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
  auto* late = new LateSound{std::move(open_server_sink), found, bin, gst_element_get_static_pad(in, "src")};
  g_object_set_data_full(G_OBJECT(bin), kLateSoundKey, late, FreeLateSound);
  late->waiter = std::thread([late] {
    late->address = AwaitSoundServer(late->found, late->stop);
    if (!late->address.empty() && OpenJoining(late))
      gst_pad_add_probe(late->out, kAtABuffer, OnServerAnswered, late, nullptr);
  });
  return bin;
}
