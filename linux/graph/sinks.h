// The sound sinks the filter graph plays into, chosen here rather than by
// playbin, and what every sink is opened with. Each candidate is opened
// (taken to READY) before it is chosen, so that one that is busy or broken
// gives way to the next. Every sink returned is the caller's reference,
// not floating.
#pragma once

#include <string>

typedef struct _GstElement GstElement;

// `sink`, newly made (floating) or null, taken to READY: the caller's
// reference; null, and `sink` dropped, when it does not get there.
GstElement* OpenSink(GstElement* sink);

// Takes an opened sink back to NULL and drops the caller's reference.
void CloseSink(GstElement* sink);

// The sound sink for a device that is there: the PulseAudio server that
// its client library finds (or the login session's, which it no longer
// looks for without XDG_RUNTIME_DIR) and that answers in time, else ALSA;
// null when none opens. A sound server's stream is the program's, named
// `media_name` (UTF-8), with the role of a movie or of music as `playbin`,
// the pipeline the sink is for, finds video in the file or not.
GstElement* OpenAudioSink(GstElement* playbin, const std::string& media_name);

// A sink that takes what it is given in real time and drops it: a movie
// then lasts as long as it does with a device.
GstElement* MakeClockSink();
