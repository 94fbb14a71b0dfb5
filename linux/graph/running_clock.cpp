#include "linux/graph/running_clock.h"

#include <gst/gst.h>

namespace {

// The clock's own thread looks at the time this often, so that a stop is
// noticed whether or not anything is playing.
constexpr gulong kBeatUs = 50 * 1000;
// A gap in the beat this long is a stop: a thread that is only late on a
// busy machine misses its beat by far less, and a stop is seconds at least.
constexpr GstClockTime kStoppedAfter = 500 * GST_MSECOND;

struct RunningClock {
  GstSystemClock parent;
  GMutex lock;
  GCond woken;
  GThread* beat;  // started once the clock is first read
  bool ending;
  GstClockTime last_seen;  // the system's time when the clock last looked
  GstClockTime stopped;    // the stops, all told
};

struct RunningClockClass {
  GstSystemClockClass parent_class;
};

G_DEFINE_TYPE(RunningClock, running_clock, GST_TYPE_SYSTEM_CLOCK)

// Called with the lock held. A gap counts as no time at all: the clock
// then reads as it last did, so it never goes back, and loses at most a
// beat of the time it ran before the stop.
GstClockTime Look(RunningClock* clock) {
  GstClockTime now = GST_CLOCK_CLASS(running_clock_parent_class)->get_internal_time(GST_CLOCK(clock));
  if (GST_CLOCK_TIME_IS_VALID(clock->last_seen) && now > clock->last_seen + kStoppedAfter)
    clock->stopped += now - clock->last_seen;
  clock->last_seen = now;
  return now - clock->stopped;
}

gpointer Beat(gpointer data) {
  auto* clock = static_cast<RunningClock*>(data);
  g_mutex_lock(&clock->lock);
  while (!clock->ending) {
    Look(clock);
    g_cond_wait_until(&clock->woken, &clock->lock, g_get_monotonic_time() + kBeatUs);
  }
  g_mutex_unlock(&clock->lock);
  return nullptr;
}

// The beat starts only when the pipeline first asks for the time, as it
// starts to play: until then the graph may still change the process's
// environment (the sound server's address), which it may do only while no
// thread of its own runs.
GstClockTime GetInternalTime(GstClock* clock) {
  auto* running = reinterpret_cast<RunningClock*>(clock);
  g_mutex_lock(&running->lock);
  if (!running->beat && !running->ending) running->beat = g_thread_new("clock-beat", Beat, running);
  GstClockTime now = Look(running);
  g_mutex_unlock(&running->lock);
  return now;
}

void Finalize(GObject* object) {
  auto* clock = reinterpret_cast<RunningClock*>(object);
  g_mutex_lock(&clock->lock);
  clock->ending = true;
  g_cond_signal(&clock->woken);
  g_mutex_unlock(&clock->lock);
  if (clock->beat) g_thread_join(clock->beat);
  g_cond_clear(&clock->woken);
  g_mutex_clear(&clock->lock);
  G_OBJECT_CLASS(running_clock_parent_class)->finalize(object);
}

void running_clock_class_init(RunningClockClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GST_CLOCK_CLASS(klass)->get_internal_time = GetInternalTime;
}

void running_clock_init(RunningClock* clock) {
  g_mutex_init(&clock->lock);
  g_cond_init(&clock->woken);
  clock->ending = false;
  clock->last_seen = GST_CLOCK_TIME_NONE;
  clock->stopped = 0;
  clock->beat = nullptr;
}

}  // namespace

GstClock* MakeRunningClock() { return GST_CLOCK(gst_object_ref_sink(g_object_new(running_clock_get_type(), nullptr))); }
