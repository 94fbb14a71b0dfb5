// Finds the pipelines GStreamer makes in this process, so that a test can
// watch a graph's pipeline from outside the graph.
#pragma once

typedef struct _GstElement GstElement;

// Starts GStreamer if need be, and from now on notes each pipeline made.
void WatchNewPipelines();

// The pipeline made last since WatchNewPipelines, or null; not a reference.
GstElement* LastNewPipeline();
