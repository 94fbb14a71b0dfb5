// An element that reads a whole SSA/ASS subtitle script, as a file beside
// the movie gives it, into the timed events that the subtitle renderer
// (assrender) draws.
#pragma once

#include <cstddef>

// The element's factory name.
constexpr const char kSsaScriptParserName[] = "tolvenikssascriptparse";

// A script larger than this (a film's dialogue, however styled, is some
// hundred KiB) is no subtitle script to hold in memory: the element posts
// an error and the movie plays without it.
constexpr size_t kMostScriptBytes = 8 << 20;

// After GStreamer has started: registers the element in this process only,
// ranked above the renderer so that playbin's subtitle overlay puts it
// before it. It takes application/x-ass and application/x-ssa with
// parsed=false, gathers the script until its end, and gives the same caps
// with parsed=true, the script's header as codec_data and each Dialogue
// line as a buffer in Matroska's form, stamped and sorted by its start, in
// a TIME segment; a flushing TIME seek restarts the file from its first
// byte. A script with no event whose times can be read, or larger than
// kMostScriptBytes, gets an error from the element, which playbin turns
// into a warning: the movie plays without subtitles. Returns false when it
// could not be registered; such files then show nothing, as before. Once
// registered, later calls change nothing.
bool RegisterSsaScriptParser();
