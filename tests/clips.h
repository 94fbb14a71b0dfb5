// Small media files made with GStreamer's encoders for the tests, once per
// test process, in a folder of their own.
#pragma once

#include <string>

struct Clips {
  std::string folder;
  std::string movie;       // 2 s, Theora video and Vorbis sound in Ogg
  std::string video_only;  // 2 s, Theora in Ogg
  std::string sound_only;  // 2 s, Vorbis in Ogg
  std::string long_movie;  // 60 s, small Theora video and Vorbis sound
  // 0.4 s, small video and sound, in three containers
  std::string short_ogg;   // Theora and Vorbis in Ogg
  std::string short_mkv;   // Theora and Vorbis in Matroska
  std::string short_avi;   // Motion JPEG and PCM in AVI
};

// Fails the calling test when a clip cannot be made.
const Clips& TestClips();

// An ALSA configuration in the clips' folder with no sound device, so that
// runs do not depend on the machine's sound card.
std::string NoSoundConfig();

// An ALSA configuration in the clips' folder whose default device takes the
// sound and plays nothing.
std::string NullSoundConfig();
