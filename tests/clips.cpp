#include "tests/clips.h"

#include <cstdio>
#include <cstdlib>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

bool Encode(const std::string& pipeline_text) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(pipeline_text.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << pipeline_text << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (!ok) ADD_FAILURE() << "could not make a clip with " << pipeline_text;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

std::string Video(int seconds, int width, int height, int rate) {
  return "videotestsrc num-buffers=" + std::to_string(seconds * rate) + " ! video/x-raw,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(rate) +
         "/1 ! theoraenc ! queue ! mux. ";
}

std::string Sound(int seconds) {
  // 1024 samples a buffer at 32 kHz: 31.25 buffers a second
  return "audiotestsrc wave=sine volume=0.1 num-buffers=" + std::to_string(seconds * 125 / 4) +
         " ! audio/x-raw,rate=32000,channels=1 ! vorbisenc ! queue ! mux. ";
}

std::string Mux(const std::string& muxer, const std::string& path) {
  return muxer + " name=mux ! filesink location=\"" + path + "\" ";
}

std::string Ogg(const std::string& path) { return Mux("oggmux", path); }

Clips Make() {
  gst_init(nullptr, nullptr);
  char folder[] = "/tmp/tolvenik-clips-XXXXXX";
  Clips clips;
  if (!mkdtemp(folder)) {
    ADD_FAILURE() << "no temporary folder";
    return clips;
  }
  clips.folder = folder;
  clips.movie = clips.folder + "/movie.ogg";
  clips.video_only = clips.folder + "/video.ogg";
  clips.sound_only = clips.folder + "/sound.ogg";
  clips.long_movie = clips.folder + "/long.ogg";
  Encode(Ogg(clips.movie) + Video(2, 320, 240, 25) + Sound(2));
  Encode(Ogg(clips.video_only) + Video(2, 320, 240, 25));
  Encode(Ogg(clips.sound_only) + Sound(2));
  Encode(Ogg(clips.long_movie) + Video(60, 160, 120, 5) + Sound(60));
  clips.short_ogg = clips.folder + "/short.ogg";
  clips.short_mkv = clips.folder + "/short.mkv";
  clips.short_avi = clips.folder + "/short.avi";
  const std::string short_video = "videotestsrc num-buffers=4 ! video/x-raw,width=64,height=48,framerate=10/1 ! ";
  const std::string short_sound =
      "audiotestsrc num-buffers=13 ! audio/x-raw,rate=32000,channels=1 ! ";  // 0.4 s of 1024 samples
  Encode(Ogg(clips.short_ogg) + short_video + "theoraenc ! queue ! mux. " + short_sound +
         "vorbisenc ! queue ! mux. ");
  Encode(Mux("matroskamux", clips.short_mkv) + short_video + "theoraenc ! queue ! mux. " + short_sound +
         "vorbisenc ! queue ! mux. ");
  Encode(Mux("avimux", clips.short_avi) + short_video + "jpegenc ! queue ! mux. " + short_sound +
         "audioconvert ! audio/x-raw,format=S16LE ! queue ! mux. ");
  return clips;
}

}  // namespace

const Clips& TestClips() {
  static const Clips clips = Make();
  return clips;
}

std::string NoSoundConfig() {
  std::string path = TestClips().folder + "/no-sound.conf";
  if (FILE* file = fopen(path.c_str(), "w")) {
    fputs("pcm.!default { type hw card 63 }\n", file);
    fclose(file);
  }
  return path;
}

std::string NullSoundConfig() {
  std::string path = TestClips().folder + "/null-sound.conf";
  if (FILE* file = fopen(path.c_str(), "w")) {
    fputs("include \"/usr/share/alsa/alsa.conf\"\npcm.!default { type null }\n", file);
    fclose(file);
  }
  return path;
}
