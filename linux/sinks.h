// The sinks the filter graph plays into, chosen here rather than by playbin:
// its own choice probes every sink it has, and without a display some of
// those crash or hang. Each candidate is opened (taken to READY) before it
// is chosen, so that one that is busy or broken gives way to the next.
// Every sink returned is the caller's reference, not floating.
#pragma once

typedef struct _XDisplay Display;
typedef struct _GstElement GstElement;

// True when WAYLAND_DISPLAY names a compositor that takes connections.
bool WaylandUsable();

// The video sink for the Wayland compositor; null when it does not open.
GstElement* OpenWaylandSink();

// The video sink for `display`: what it does in hardware first (XVideo,
// then OpenGL on a GPU), else plain X images; null when none opens. It
// leaves its window's events to the caller.
GstElement* OpenXVideoSink(Display* display);

// The sound sink for a device that is there: the PulseAudio server that
// its client library finds (or the login session's, which it no longer
// looks for without XDG_RUNTIME_DIR) and that answers in time, else ALSA;
// null when none opens.
GstElement* OpenAudioSink();

// A sink that takes what it is given in real time and drops it: a movie
// then lasts as long as it does with a device.
GstElement* MakeClockSink();

// For playbin's "element-setup": gives a decoder as many threads as its
// pictures need, rather than one a core.
void LimitDecoderThreads(GstElement* element);
