// The rules that end a run whose playback has stopped for good, while it
// plays unpaused: what flows is looked at now and then, in the time of the
// pipeline's clock, which leaves out the time the process spent stopped.
// Each decision here is pure; the graph gathers the facts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// What the graph sees of its streams at one look; times in ns.
struct FlowFacts {
  int64_t quiet = 0;      // since something was last read from the source or reached a sink
  int64_t ahead = -1;     // how far past the clock the latest buffer a sink was given ends; <= 0: all due
  int64_t opened = -1;    // the movie's length as the file gave it when it opened; -1 unknown
  int64_t position = -1;  // -1 unknown
  int64_t length = -1;    // the length the pipeline gives now; -1 unknown
};

// True when nothing more will ever play: nothing flowed for long, or for a
// shorter while with the position past the length. A sink waiting for a
// buffer (or a gap) that ends within the movie's length and within ten
// minutes (a slideshow's next picture) waits for it; one due further ahead
// holds a damaged timestamp.
bool NothingLeftToPlay(const FlowFacts& facts);

// Runs `act` on a thread of its own unless this is destroyed within
// `bound`: for a step that a server which stopped answering would hold for
// good, and that `act` frees.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds bound, std::function<void()> act);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool met_ = false;
  std::thread watch_;
};
