// Movies with subtitles and sound tracks for the tests of what the player
// draws over the picture, made with ffmpeg in the test process's own
// folder on first use: a blue picture (320x240, 10 a second) of kMovieLength
// with a 440 Hz tone, so that anything drawn over it stands out.
#pragma once

#include <chrono>
#include <string>

inline constexpr std::chrono::milliseconds kMovieLength{10000};
// The movies that many keys are pressed on, one after the other, last this
// long (the runs end with q).
inline constexpr std::chrono::milliseconds kLongMovieLength{30000};

// A clip, or why it could not be made or played here.
struct Made {
  std::string path;
  std::string why_not;  // "" when it was made
};

// The subtitles' text: one line across most of the picture, or a short one.
enum class Line { kWide, kNarrow };
inline constexpr char kWideLine[] = "SUBTITLES ACROSS MOST OF THE PICTURE";
inline constexpr char kNarrowLine[] = "OK";

// The kinds of subtitles a movie carries in itself.
enum class Embedded { kSubRip, kAss, kWebVtt, kDvd, kMovText };
const char* Name(Embedded kind);

// The movie with one subtitle track of `kind`, marked default, holding
// kWideLine (a wide white box for DVD subtitles) for the whole movie.
// Its why_not says so when GStreamer here has no decoder for the kind.
Made MovieWith(Embedded kind);

// Without subtitles, in MP4.
Made PlainMovie();
// The same, kLongMovieLength long and in Matroska, which plays from a
// FIFO too: long enough for seeks and the answers they bring.
Made LongMovie();
// Sound alone, the tone in Ogg Vorbis.
Made SoundAlone();
// Two sound tracks, kLongMovieLength: 440 Hz in English (the default), 880 Hz in Japanese.
Made TwoSoundTracks();
inline constexpr double kFirstTone = 440, kSecondTone = 880;
// Three subtitle tracks, kLongMovieLength, the first marked default: English holding
// kWideLine, French kNarrowLine, German kWideLine.
Made ThreeSubtitleTracks();

// The kinds of subtitle files put beside a movie.
enum class SideFile { kSrt, kAss, kSsa, kVtt, kSub };
// Its extension, ".srt" ...
const char* Extension(SideFile kind);
// A file of that kind whose one line is shown from the start to `end`.
std::string SubtitleFileText(SideFile kind, Line line, std::chrono::milliseconds end = kMovieLength);
