#include "linux/graph/watchdogs.h"

namespace {

constexpr int64_t kSecond = 1000 * 1000 * 1000;

// A damaged timestamp can hand a sink a buffer due hours from now (one FLV
// tag's extended byte gives 1193 hours, and the demuxer then gives that as
// the length). With no sink waiting for anything within the movie, nothing
// reaching the sinks and nothing read from the source for this long means
// the movie has ended; a slow stream still reads while it waits.
constexpr int64_t kNothingFlows = 10 * kSecond;
// Sooner, when the position is past the length the file gives by more than
// a stream's sound and picture lag each other.
constexpr int64_t kQuietPastTheEnd = 2 * kSecond;
constexpr int64_t kPastTheEnd = 2 * kSecond;
// The longest a picture or a sound due within the movie is waited for while
// nothing else flows: a slideshow's pictures come seconds or minutes apart,
// and the demuxer takes a damaged timestamp hours ahead for the length too.
constexpr int64_t kLongestStill = 10 * 60 * kSecond;

}  // namespace

bool NothingLeftToPlay(const FlowFacts& facts) {
  // the time to the next picture of a slideshow is the stream's own
  if (facts.ahead > 0 && facts.ahead <= kLongestStill && facts.opened > 0 && facts.ahead <= facts.opened) return false;
  if (facts.quiet >= kNothingFlows) return true;
  return facts.quiet >= kQuietPastTheEnd && facts.length > 0 && facts.position > facts.length + kPastTheEnd;
}

Deadline::Deadline(std::chrono::milliseconds bound, std::function<void()> act)
    : watch_([this, bound, act = std::move(act)] {
        std::unique_lock<std::mutex> held(lock_);
        if (!done_.wait_for(held, bound, [this] { return met_; })) act();
      }) {}

Deadline::~Deadline() {
  {
    std::lock_guard<std::mutex> held(lock_);
    met_ = true;
  }
  done_.notify_one();
  watch_.join();
}
