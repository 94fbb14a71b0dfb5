// Finds the elements GStreamer makes in this process, so that a test can
// watch or hold up a graph's pipeline from outside the graph.
#pragma once

#include <functional>

typedef struct _GstElement GstElement;

// Starts GStreamer if need be, and from now on notes each pipeline made.
void WatchNewPipelines();

// The pipeline made last since WatchNewPipelines, or null; not a reference.
GstElement* LastNewPipeline();

// Calls `seen` with each element made from now on, on the thread that
// makes it; an empty function stops. Starts GStreamer if need be.
void OnNewElements(std::function<void(GstElement*)> seen);
