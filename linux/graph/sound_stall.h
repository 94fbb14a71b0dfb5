// A sound server's sink that holds its sound without taking it: the server
// has stopped taking the sound (frozen, or stopped), and playback would
// wait on it for good. Told from what reaches the sink, and ended by
// hanging up on the server.
#pragma once

#include <cstdint>
#include <string>

typedef struct _GstElement GstElement;

// Counts what reaches `sink`, a newly made sink of the sound server at
// `server` (its address, as the client library gave it), for
// SoundSinkStopped and HangUpOnSoundServer.
void WatchSoundFlow(GstElement* sink, const std::string& server);

// How far a sound device's sink has got, as one watch on it sees it.
struct SoundProgress {
  uint64_t taken = 0;  // buffers it had been given, when last looked at
  uint64_t since = 0;  // ns of the pipeline's clock
  bool looked = false;
};

// Whether `sink`, one that WatchSoundFlow counts or a bin that holds one
// (any other is never stopped), has held one buffer without taking it for
// kSoundSinkStall: its server has stopped taking the sound (frozen, or
// stopped), and playback would wait on it for good; when it says so it has hung up on a server on
// this machine, so that the sink can be stopped. Called now and then while
// the pipeline plays, with the same `progress` and the pipeline's clock's
// time `now` (ns), which leaves out the time the process was stopped; reset
// `progress` while it does not play.
bool SoundSinkStopped(GstElement* sink, SoundProgress& progress, uint64_t now);

// Shuts down the process's connections to the server of `sink`, one that
// WatchSoundFlow counts or a bin that holds one (nothing for any other), so
// that none of the sink's waits on a server that stopped answering lasts.
void HangUpOnSoundServer(GstElement* sink);
