// Small media files made with GStreamer's encoders for the tests: once for
// a whole CTest run by its setup test, or once per test process run by hand.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/child_process.h"

struct Clips {
  std::string folder;      // the test process's own, for the files a test makes
  std::string movie;       // 2 s, Theora video and Vorbis sound in Ogg
  std::string video_only;  // 2 s, Theora in Ogg
  std::string sound_only;  // 2 s, Vorbis in Ogg
  std::string long_movie;  // 60 s, small Theora video and Vorbis sound
  // 0.4 s, small video and sound, in three containers
  std::string short_ogg;  // Theora and Vorbis in Ogg
  std::string short_mkv;  // Theora and Vorbis in Matroska
  std::string short_avi;  // Motion JPEG and PCM in AVI
};

// Runs the pipeline `pipeline_text` (gst-launch's syntax) that writes a
// clip, to its end. Returns what went wrong, "" when the clip was made.
std::string Encode(const std::string& pipeline_text);

// The clips in TOLVENIK_CLIPS when it is set (made there by MakeClips),
// else made on first use in the process's own folder. Fails the calling
// test when a clip is missing or cannot be made.
const Clips& TestClips();

// Makes every clip in `folder`. Returns what could not be made; "" when
// all were.
std::string MakeClips(const std::string& folder);

// An ALSA configuration in the clips' folder with no sound device, so that
// runs do not depend on the machine's sound card.
std::string NoSoundConfig();

// An ALSA configuration in the clips' folder whose default device takes the
// sound and plays nothing.
std::string NullSoundConfig();

// Runs Debian's ffmpeg with `args`, quietly, overwriting its output and
// reading no input from the terminal; killed after `limit`.
ChildResult Ffmpeg(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// A 20 s H.264 clip in MP4, made with ffmpeg in `folder`: 320x180 pictures,
// red on their left half and blue on their right, stored with a display
// matrix that turns them a quarter, as phones store theirs. Returns its
// path, or "" (with a failure of the calling test) when it cannot be made.
std::string MakeSidewaysClip(const std::string& folder);
