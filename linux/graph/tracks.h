// The movie's sound and subtitle tracks as playbin has them: which one
// plays, the next, and what each is called. Each change returns the words
// that answer it on the picture.
#pragma once

#include <string>

typedef struct _GstElement GstElement;

// The next sound track of `playbin`, after the last the first.
std::string NextSoundTrack(GstElement* playbin);

// The next subtitle track; after the last, none; after none (or hidden),
// the first.
std::string NextSubtitleTrack(GstElement* playbin);

// The subtitles hidden, or shown again where they were.
std::string ToggleSubtitles(GstElement* playbin);
