// What the process may use running out before or while a graph is built:
// descriptors and memory, which GStreamer does not report as such (it
// asserts, crashes or says that a decoder is missing).
#pragma once

typedef struct _GstMessage GstMessage;

// Whether the process may open enough more descriptors for a graph, its
// window and its sound; the soft limit is raised toward that first, as far
// as the hard limit lets it.
bool DescriptorsToSpare();

// Whether the process's address space may grow enough for a graph; the
// soft limit is raised toward that first, as far as the hard limit lets
// it.
bool AddressSpaceToSpare();

// For a missing-plugin message: whether a decoder installed for what it
// lacks is there, but cannot be loaded for want of memory (a limit on
// the address space, as `ulimit -v` sets).
bool DecoderLacksMemory(GstMessage* missing);
