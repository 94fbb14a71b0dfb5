// The kinds of file on which GStreamer's own choice of elements fails while
// another element, or a small correction of what one reports, plays them.
// The table of kinds, and why each is handled as it is, is in decoders.cpp.
#pragma once

typedef struct _GstElement GstElement;

// Once, after GStreamer has started: registers the type finders that
// GStreamer lacks for some of those kinds. A finder that cannot be
// registered leaves its kind failing as before; nothing else changes.
void PreferWorkingElements();

// For each element playbin makes, from its "element-setup" signal: steers
// the choice of demuxer and corrects what a demuxer reports, for the kinds
// in the table. Elements of no concern are left alone.
void SetUpWorkingElement(GstElement* element);
