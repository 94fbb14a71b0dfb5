// The sound sink for a sound server that took the connection and missed
// the start: the movie plays on in real time while the server is waited
// for, and its sound joins the server once it answers.
#pragma once

#include <functional>
#include <string>

#include "linux/graph/sound_server.h"

typedef struct _GstElement GstElement;

// A bin that takes the sound into a stand-in that keeps time, while a
// thread of its own waits for `found`'s server (FoundSoundServer::waiting);
// once the server answers, that thread calls `open_server_sink` with its
// address for the server's sink, opened (the caller's reference), and the
// sound goes to it from the next buffer. Null from `open_server_sink`, or a
// server that never answers, leaves the sound with the stand-in. The bin
// has the stream volume's "volume" and "mute", kept while the server is
// away and carried to its sink at the join. Floating, not yet opened; null
// when its parts cannot be made. The thread is joined as the bin goes.
GstElement* LateSoundSink(const FoundSoundServer& found,
                          std::function<GstElement*(const std::string& address)> open_server_sink);
