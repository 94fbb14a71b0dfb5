// A parser element for sound files that are one codec's frames and nothing
// else (Asterisk's .gsm and .g722 prompts), for which GStreamer 1.22 has
// no parser: the decoder was linked straight to the file's bytes and failed.
#pragma once

// The element's factory name.
constexpr const char kHeaderlessSoundParserName[] = "tolvenikheaderlesssoundparse";

// After GStreamer has started: registers the element in this process only,
// ranked above the decoders, so that decodebin puts it between a headerless
// GSM (audio/x-gsm) or G.722 (audio/G722) stream and its decoder. It cuts
// the bytes into whole frames with their times (33 bytes and 20 ms for GSM
// at 8 kHz; G.722 at 64 kbit/s, 16 kHz mono, in frames of 20 ms). Returns
// false when it could not be registered; such files then fail as before.
// Once registered, later calls change nothing.
bool RegisterHeaderlessSoundParser();
