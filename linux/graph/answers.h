// The player's answer to what the user did, drawn over the picture for a
// moment: the console's texts are fixed, so the picture is where a key, a
// double click or the desktop's controls are answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

typedef struct _GstElement GstElement;

// The answers that are words alone.
enum class Answer {
  kPaused,
  kPlaying,
  kMuted,
  kUnmuted,
  kSubtitlesOff,
  kSubtitlesHidden,
  kNoOtherSound,  // `#` on a movie without sound
  kNoSubtitles,   // `j` or `v` on a movie without subtitles
  kCannotSeek,    // the source refuses seeks (a server without byte ranges, a FIFO)
};

const char* WordsFor(Answer answer);

// "01:23 / 05:00", with hours once either reaches one ("1:02:03 /
// 2:00:00"); the position alone while the length is not known (negative).
std::string PositionWords(int64_t position_us, int64_t length_us);

// "Volume 80 %", in whole per cent of the scale a mixer shows.
std::string VolumeWords(double volume);

// "Audio 2/2: Japanese", "Subtitles 1/3: English": `kind`, the track's
// place among `count` from 1, and `name` when there is one.
std::string TrackWords(const char* kind, int index, int count, const std::string& name);

// What a track is called: the language its tags give, by name in the
// locale's language ("Japanese" for "ja" or "jpn"), else its title, else "".
std::string TrackName(const std::string& language_code, const std::string& title);

// The words over the picture, in a text overlay that stands in the
// pictures' way on every output; it passes pictures on untouched while it
// has no words.
class PictureWords {
 public:
  // The overlay to put in the pictures' way, floating; null when GStreamer
  // has none (Pango's plugin missing), and then nothing is ever shown.
  static GstElement* MakeOverlay();

  PictureWords() = default;
  PictureWords(const PictureWords&) = delete;
  PictureWords& operator=(const PictureWords&) = delete;

  // Draws with `overlay` (as MakeOverlay made it, owned by the pipeline,
  // which must not outlive this) from now on; null for none.
  void Use(GstElement* overlay);

  // Shows `words` in place of any shown, from `now` (the monotonic clock,
  // µs) on. Their while counts from the first picture that carries them:
  // a seek, or a slow machine, may take a while to bring one.
  void Say(const std::string& words, int64_t now);
  // Takes the words away once their while is over, or once no picture has
  // come to carry them for long; true when it did.
  bool Expire(int64_t now);
  bool showing() const { return said_ != 0; }

  // On the streaming thread, as a picture passes the overlay at `now`.
  void Passed(int64_t now);

 private:
  GstElement* overlay_ = nullptr;
  int64_t said_ = 0;                  // 0 while nothing is shown
  std::atomic<bool> waiting_{false};  // for a picture to carry the words, on the streaming thread
  std::atomic<int64_t> drawn_{0};     // when the first did; 0 before
};
