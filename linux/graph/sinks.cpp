#include "linux/graph/sinks.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <gst/gst.h>

#include "linux/common/identity.h"
#include "linux/graph/late_sound.h"
#include "linux/graph/sound_server.h"
#include "linux/graph/sound_stall.h"

namespace {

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
  WatchSoundFlow(pulse, server);
  return pulse;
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
    auto open_server_sink = [playbin, media_name](const std::string& address) {
      return OpenSink(PulseSink(playbin, media_name, address));
    };
    if (GstElement* sink = OpenSink(LateSoundSink(found, open_server_sink))) return sink;
  }
  return AlsaMayHaveADevice() ? OpenSink(gst_element_factory_make("alsasink", nullptr)) : nullptr;
}

GstElement* MakeClockSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  return GST_ELEMENT(gst_object_ref_sink(sink));
}
