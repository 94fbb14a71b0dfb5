/*
 * Makes the small media files the tests play and hands out their paths. MakeClips joins text
 * pieces from Ogg, Mux, Video and Sound into one GStreamer pipeline per clip and runs each through
 * Encode; failures come back as text, empty when all went well. TestClips settles on one set per
 * process at first use: files already in the folder TOLVENIK_CLIPS names, or else new ones under
 * TestFolder. The ALSA configurations are written once into TestFolder too, while MakeSidewaysClip
 * runs ffmpeg as a child process instead.
 */
#include "tests/clips.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;

// The longest clip is made in about a second; a loaded machine may take
// many times that.
constexpr GstClockTime kEncodeBound = 60 * GST_SECOND;

}  // namespace

// Blocks until the pipeline reports its end or an error, and returns "" or one line of failure
// text. GStreamer must be initialised first, as MakeClips does.
std::string Encode(const std::string& pipeline_text) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(pipeline_text.c_str(), &error);
  if (!pipeline) {
    std::string why = pipeline_text + ": " + (error ? error->message : "?");
    if (error) g_error_free(error);
    return why + "\n";
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Null when kEncodeBound passes with neither message, which then counts as a failure.
  GstMessage* message =
      gst_bus_timed_pop_filtered(bus, kEncodeBound, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  // An element has to be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok ? "" : "could not make a clip with " + pipeline_text + "\n";
}

namespace {

// The length is set by counting frames: 2 seconds at 25 a second is 50 buffers. The closing "mux.
// " links to the element Mux names, and the queue gives this branch its own thread, so a muxer
// waiting for sound does not stall the video.
std::string Video(int seconds, int width, int height, int rate) {
  return "videotestsrc num-buffers=" + std::to_string(seconds * rate) +
         " ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
         ",framerate=" + std::to_string(rate) + "/1 ! theoraenc ! queue ! mux. ";
}

// Multiplying before dividing keeps the fraction until the end: 2 seconds gives 250 / 4 = 62
// buffers, about 1.98 s, and 60 seconds gives exactly 1875.
std::string Sound(int seconds) {
  // 1024 samples a buffer at 32 kHz: 31.25 buffers a second
  return "audiotestsrc wave=sine volume=0.1 num-buffers=" + std::to_string(seconds * 125 / 4) +
         " ! audio/x-raw,rate=32000,channels=1 ! vorbisenc ! queue ! mux. ";
}

std::string Mux(const std::string& muxer, const std::string& path) {
  return muxer + " name=mux ! filesink location=\"" + path + "\" ";
}

std::string Ogg(const std::string& path) { return Mux("oggmux", path); }

// Only builds names and touches no file; MakeClips and Find both use it, so they agree on where
// each clip is.
Clips ClipsIn(const std::string& folder) {
  Clips clips;
  clips.movie = folder + "/movie.ogg";
  clips.video_only = folder + "/video.ogg";
  clips.sound_only = folder + "/sound.ogg";
  clips.long_movie = folder + "/long.ogg";
  clips.short_ogg = folder + "/short.ogg";
  clips.short_mkv = folder + "/short.mkv";
  clips.short_avi = folder + "/short.avi";
  return clips;
}

Clips Find() {
  const char* shared = getenv("TOLVENIK_CLIPS");
  if (shared && *shared) {
    Clips clips = ClipsIn(shared);
    // Even with shared clips, what a test writes itself goes to its own folder.
    clips.folder = TestFolder();
    for (const std::string& clip : {clips.movie, clips.video_only, clips.sound_only, clips.long_movie, clips.short_ogg,
                                    clips.short_mkv, clips.short_avi})
      EXPECT_TRUE(fs::exists(clip)) << clip << " was not made by the clips test";
    return clips;
  }
  if (TestFolder().empty()) ADD_FAILURE() << "no folder for the clips";
  std::string folder = TestFolder() + "/clips";
  std::string failed = MakeClips(folder);
  EXPECT_EQ(failed, "");
  Clips clips = ClipsIn(folder);
  clips.folder = TestFolder();
  return clips;
}

std::string WriteFile(const std::string& path, const char* text) {
  if (FILE* file = fopen(path.c_str(), "w")) {
    fputs(text, file);
    fclose(file);
  }
  return path;
}

}  // namespace

// A clip that fails does not stop the later ones; their messages are joined in the result.
std::string MakeClips(const std::string& folder) {
  gst_init(nullptr, nullptr);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return folder + ": " + error.message() + "\n";
  Clips clips = ClipsIn(folder);
  std::string failed;
  failed += Encode(Ogg(clips.movie) + Video(2, 320, 240, 25) + Sound(2));
  failed += Encode(Ogg(clips.video_only) + Video(2, 320, 240, 25));
  failed += Encode(Ogg(clips.sound_only) + Sound(2));
  failed += Encode(Ogg(clips.long_movie) + Video(60, 160, 120, 5) + Sound(60));
  // 4 frames at 10 a second last 0.4 s, close to the 13 sound buffers' 0.416 s.
  const std::string short_video = "videotestsrc num-buffers=4 ! video/x-raw,width=64,height=48,framerate=10/1 ! ";
  const std::string short_sound =
      "audiotestsrc num-buffers=13 ! audio/x-raw,rate=32000,channels=1 ! ";  // 0.4 s of 1024 samples
  failed += Encode(Ogg(clips.short_ogg) + short_video + "theoraenc ! queue ! mux. " + short_sound +
                   "vorbisenc ! queue ! mux. ");
  failed += Encode(Mux("matroskamux", clips.short_mkv) + short_video + "theoraenc ! queue ! mux. " + short_sound +
                   "vorbisenc ! queue ! mux. ");
  failed += Encode(Mux("avimux", clips.short_avi) + short_video + "jpegenc ! queue ! mux. " + short_sound +
                   "audioconvert ! audio/x-raw,format=S16LE ! queue ! mux. ");
  return failed;
}

const Clips& TestClips() {
  static const Clips clips = Find();
  return clips;
}

// Written once: players on other threads may be reading them.
std::string NoSoundConfig() {
  static const std::string path =
      WriteFile(TestClips().folder + "/no-sound.conf", "pcm.!default { type hw card 63 }\n");
  return path;
}

// The include brings in ALSA's stock definitions, and the "!" then replaces the default device
// instead of merging with it.
std::string NullSoundConfig() {
  static const std::string path = WriteFile(TestClips().folder + "/null-sound.conf",
                                            "include \"/usr/share/alsa/alsa.conf\"\npcm.!default { type null }\n");
  return path;
}

ChildResult Ffmpeg(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ChildOptions ffmpeg;
  ffmpeg.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  ffmpeg.argv.insert(ffmpeg.argv.end(), args.begin(), args.end());
  ffmpeg.limit = limit;
  return RunChild(ffmpeg);
}

// The second command reads the file the first one wrote, so their order matters, and a failure
// returns "" at once. The picture is red on the left and blue from x=160, so a test can tell which
// way it was turned.
std::string MakeSidewaysClip(const std::string& folder) {
  const std::string stored = folder + "/stored.mp4", turned = folder + "/turned.mp4";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-f", "lavfi", "-i", "color=c=red:s=320x180:r=15:d=20,drawbox=x=160:y=0:w=160:h=180:color=blue:t=fill",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stored},
           // the matrix is set on a copy: ffmpeg drops it from what it encodes
           {"-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}}) {
    ChildResult made = Ffmpeg(args);
    EXPECT_EQ(made.status, 0) << "ffmpeg: " << made.err;
    if (made.status != 0) return "";
  }
  return turned;
}
