// The pipeline's clock: the system's monotonic time less the time the
// process spent stopped (Ctrl-Z, SIGSTOP), so that a movie continued with
// `fg` or SIGCONT goes on from where it was, its sound and picture still
// together, instead of finding every later buffer late.
#pragma once

typedef struct _GstClock GstClock;

// A new clock, the caller's reference (not floating); it keeps a thread of
// its own from the first time it is read, which ends with the clock.
GstClock* MakeRunningClock();
