// A reader of the PCM WAV files that GStreamer's WAV demuxer refuses: RIFX
// (big-endian) files and 64-bit integer samples.
#pragma once

typedef struct _GstTypeFind GstTypeFind;

// The element's factory name, and the type its finder names.
constexpr const char kWavPcmParserName[] = "tolvenikwavpcmparse";
constexpr const char kWavPcmType[] = "audio/x-tolvenik-wav-pcm";

// A type finder's function: names kWavPcmType, with the highest likelihood,
// a RIFX WAVE of integer PCM, or a RIFF WAVE of 64-bit integer PCM; leaves
// every other file to GStreamer's finders.
void FindWavPcmForParser(GstTypeFind* find, void*);

// After GStreamer has started: registers the element in this process only.
// It reads the header up to the data chunk and gives the samples as raw
// audio, big-endian as RIFX has them, 64-bit samples cut to their high 32
// bits, timed and seekable by their byte rate, ending with the data chunk.
// Returns false when it could not be registered; such files then fail as
// before. Once registered, later calls change nothing.
bool RegisterWavPcmParser();
