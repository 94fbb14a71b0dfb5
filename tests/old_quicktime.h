// A QuickTime movie laid out as old QuickTime wrote one, made byte by byte
// since no encoder at hand writes QDM2 sound.
#pragma once

#include <chrono>
#include <string>

// How long the movie written by WriteOldQuickTime plays: its picture's
// length, the longer of its two tracks.
constexpr std::chrono::milliseconds kOldQuickTimeLength{5000};

// Writes, at `path`, 5 s of a still RPZA picture, 160x120 at 15 frames a
// second, and 4.9 s of silent QDM2 stereo sound at 44.1 kHz, interleaved in
// chunks of five sound packets. The sound's version 1 description gives a
// whole packet's bytes as its bytes per packet, which GStreamer's QuickTime
// demuxer takes for one channel's. False when the file cannot be written.
bool WriteOldQuickTime(const std::string& path);

// The same movie, whose picture track gives a second description, of PNG,
// to its frames from 3.33 s on, as an old editor left a poster frame; the
// frames themselves stay RPZA. False when the file cannot be written.
bool WriteOldQuickTimeChangingCodec(const std::string& path);
