// An AV1 video decoder element over libdav1d, which decodes AV1 for about
// 0.58 of the CPU time that GStreamer's own AV1 decoder (libaom) takes
// (bench/RESULTS.md, 1080p30 on two cores).
#pragma once

// The element's factory name.
constexpr const char kDav1dDecoderName[] = "tolvenikdav1ddec";

// After GStreamer has started: registers the element in this process
// only, ranked above GStreamer's own AV1 decoder so that playbin chooses it.
// It takes AV1 in temporal units and gives I420 (I420_10LE for 10 bits; Y42B
// and Y444 for 4:2:2 and 4:4:4, GRAY8 for 8-bit monochrome) with as many
// threads as DecoderThreads gives. Returns false when it could not be
// registered; AV1 is then decoded as before. Once registered, later calls
// change nothing.
bool RegisterDav1dDecoder();
