/*
 * Builds a whole QuickTime movie in memory as nested big-endian atoms and writes it out in one go.
 * Write makes one picture frame and one sound packet, repeats them through the media data and
 * notes the file offset of each chunk. The track builders then turn those offsets into chunk
 * tables, so the movie atom comes after the data it points to. The media bytes and the tables must
 * agree, and both take their counts, rates and sizes from the shared constants.
 */
#include "tests/old_quicktime.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Braces make a string of these two bytes, where parentheses would pick the count-and-character
// constructor. Bits above the low 16 are dropped.
Bytes U16(uint32_t value) { return {char(value >> 8), char(value)}; }
Bytes U32(uint32_t value) { return U16(value >> 16) + U16(value & 0xffff); }

// The size counts itself and the type, so an empty body gives 8. `type` must be four characters
// long, or what follows is misread.
Bytes Atom(const char* type, const Bytes& body) { return U32(8 + body.size()) + type + body; }
// An atom with a version and flags
Bytes FullAtom(const char* type, uint32_t flags, const Bytes& body) { return Atom(type, U32(flags) + body); }

const Bytes kMatrix =
    U32(0x10000) + U32(0) + U32(0) + U32(0) + U32(0x10000) + U32(0) + U32(0) + U32(0) + U32(0x40000000);

constexpr int kWidth = 160, kHeight = 120, kFrameRate = 15, kFrames = 75;
constexpr int kMovieScale = 600;

// Every 4x4 block in one colour: a run opcode fills up to 32 blocks.
Bytes StillRpzaFrame() {
  // 1200 blocks make 37 runs of 32 and one of 16, whose opcode is 0xa0 | 15 = 0xaf. At three bytes
  // a run plus a four-byte head, a frame is 118 bytes.
  Bytes runs;
  for (int blocks = (kWidth / 4) * (kHeight / 4); blocks > 0; blocks -= 32)
    runs += char(0xa0 | ((blocks < 32 ? blocks : 32) - 1)) + U16(0x7c00);
  Bytes size = U32(4 + runs.size());
  // The length field has only 24 bits; the top byte of the 32-bit size gives way to the marker
  // that opens an RPZA frame.
  size[0] = char(0xe1);
  return size + runs;
}

constexpr int kRate = 44100, kChannels = 2;
constexpr int kPacketSamples = 4096, kPacketBytes = 1300, kPackets = 53, kChunkPackets = 5;

// A superblock of type 3, which carries no checksum, holding no tones.
Bytes SilentQdm2Packet() {
  // The high bit of the type byte announces a two-byte length, which leaves out these three bytes:
  // 1300 - 3 = 1297, stored as 0x05 0x11.
  Bytes packet = {char(0x83), char((kPacketBytes - 3) >> 8), char((kPacketBytes - 3) & 0xff)};
  return packet + Bytes(kPacketBytes - 3, '\0');
}

Bytes Handler(const char* kind, const char* subtype) {
  return FullAtom("hdlr", 0, Bytes(kind) + subtype + U32(0) + U32(0) + U32(0) + Bytes(1, '\0'));
}

// Flag 1 says the media is in the movie file itself, so the reference needs no alias data.
Bytes DataReference() { return Atom("dinf", FullAtom("dref", 0, U32(1) + FullAtom("alis", 1, ""))); }

Bytes Offsets(const std::vector<uint32_t>& offsets) {
  Bytes table = U32(offsets.size());
  for (uint32_t offset : offsets) table += U32(offset);
  return FullAtom("stco", 0, table);
}

Bytes TrackHeader(int id, uint32_t duration, bool sound) {
  return FullAtom("tkhd", 0xf,
                  U32(0) + U32(0) + U32(id) + U32(0) + U32(duration) + U32(0) + U32(0) + U16(0) + U16(0) +
                      U16(sound ? 0x100 : 0) + U16(0) + kMatrix + U32(sound ? 0 : kWidth << 16) +
                      U32(sound ? 0 : kHeight << 16));
}

Bytes MediaHeader(uint32_t scale, uint32_t duration) {
  return FullAtom("mdhd", 0, U32(0) + U32(0) + U32(scale) + U32(duration) + U16(0) + U16(0));
}

// From this frame on, a track that changes codec takes its second
// description; each frame is a chunk of its own.
constexpr int kFirstPngFrame = 50;

Bytes VideoTrack(uint32_t frame_size, const std::vector<uint32_t>& offsets, bool changes_codec) {
  Bytes entry = Bytes(6, '\0') + U16(1) + U16(0) + U16(0) + U32(0) + U32(0) + U32(0) + U16(kWidth) + U16(kHeight) +
                U32(72 << 16) + U32(72 << 16) + U32(0) + U16(1) + Bytes(32, '\0') + U16(16) + U16(0xffff);
  Bytes descriptions =
      changes_codec ? U32(2) + Atom("rpza", entry) + Atom("png ", entry) : U32(1) + Atom("rpza", entry);
  Bytes chunks = U32(1) + U32(1) + U32(1) + U32(1);
  // Chunk numbers start at 1 and frame numbers at 0: chunks 1 to 50 take description 1, and chunk
  // 51, which is frame 50, starts description 2.
  if (changes_codec) chunks = U32(2) + U32(1) + U32(1) + U32(1) + U32(kFirstPngFrame + 1) + U32(1) + U32(2);
  Bytes table = FullAtom("stsd", 0, descriptions) + FullAtom("stts", 0, U32(1) + U32(kFrames) + U32(1)) +
                FullAtom("stsc", 0, chunks) + FullAtom("stsz", 0, U32(frame_size) + U32(kFrames)) + Offsets(offsets);
  Bytes media_info = FullAtom("vmhd", 1, U16(0) + U16(0) + U16(0) + U16(0)) + Handler("dhlr", "alis") +
                     DataReference() + Atom("stbl", table);
  return Atom("trak",
              TrackHeader(1, kFrames * kMovieScale / kFrameRate, false) +
                  Atom("mdia", MediaHeader(kFrameRate, kFrames) + Handler("mhlr", "vide") + Atom("minf", media_info)));
}

// Old QuickTime sound: a "sample" is one sample frame of one byte, a chunk
// holds whole packets, and the version 1 fields say how those map.
Bytes SoundTrack(const std::vector<uint32_t>& offsets) {
  const uint32_t samples = kPackets * kPacketSamples;
  Bytes wave = Atom("frma", "QDM2") +
               Atom("QDCA", U32(1) + U32(kChannels) + U32(kRate) + U32(96000) + U32(kPacketSamples) + U32(256) +
                                U32(kPacketBytes)) +
               Atom("QDCP", U32(0x3f800000) + U32(0) + U32(0x3f800000) + U32(0x3f800000) + U32(27) + U32(8) + U32(0)) +
               U32(8) + U32(0);
  Bytes entry = Bytes(6, '\0') + U16(1) + U16(1) + U16(0) + U32(0) + U16(kChannels) + U16(16) + U16(0) + U16(0) +
                U32(uint32_t(kRate) << 16) + U32(kPacketSamples) + U32(kPacketBytes) + U32(kPacketBytes) + U32(2) +
                Atom("wave", wave);
  // 53 packets in fives leave 3 for chunk 11, so a second entry gives that chunk 3 * 4096 = 12288
  // samples. `offsets` must hold one entry per chunk, as its size serves as the last chunk's
  // number.
  const int last = kPackets % kChunkPackets;
  Bytes chunks = U32(last ? 2 : 1) + U32(1) + U32(kChunkPackets * kPacketSamples) + U32(1);
  if (last) chunks += U32(offsets.size()) + U32(last * kPacketSamples) + U32(1);
  Bytes table = FullAtom("stsd", 0, U32(1) + Atom("QDM2", entry)) +
                FullAtom("stts", 0, U32(1) + U32(samples) + U32(1)) + FullAtom("stsc", 0, chunks) +
                FullAtom("stsz", 0, U32(1) + U32(samples)) + Offsets(offsets);
  Bytes media_info =
      FullAtom("smhd", 0, U16(0) + U16(0)) + Handler("dhlr", "alis") + DataReference() + Atom("stbl", table);
  return Atom("trak",
              TrackHeader(2, uint64_t(samples) * kMovieScale / kRate, true) +
                  Atom("mdia", MediaHeader(kRate, samples) + Handler("mhlr", "soun") + Atom("minf", media_info)));
}

bool Write(const std::string& path, bool changes_codec) {
  const Bytes ftyp = Atom("ftyp", Bytes("qt  ") + U32(0x200) + "qt  ");
  const Bytes frame = StillRpzaFrame();
  const Bytes packet = SilentQdm2Packet();
  // each sound chunk, then the frames that start before the next one
  Bytes data;
  // Offsets count from the start of the file: 20 bytes of ftyp and 8 of mdat header put the first
  // chunk at 28.
  const uint32_t start = ftyp.size() + 8;
  std::vector<uint32_t> sound_offsets, frame_offsets;
  int frames = 0;
  for (int packets = 0; packets < kPackets || frames < kFrames;) {
    if (packets < kPackets) {
      sound_offsets.push_back(start + data.size());
      for (int i = 0; i < kChunkPackets && packets < kPackets; ++i, ++packets) data += packet;
    }
    // After the first five packets, 20480 samples, come frames 0 to 6, since frame 7 starts at
    // sample 20580. Frame 74 starts after the sound has ended; without the test for used-up
    // packets it would never be written and the outer loop would not end.
    for (; frames < kFrames &&
           (packets == kPackets || int64_t(frames) * kRate < int64_t(packets) * kPacketSamples * kFrameRate);
         ++frames) {
      frame_offsets.push_back(start + data.size());
      data += frame;
    }
  }
  const Bytes movie_header = FullAtom("mvhd", 0,
                                      U32(0) + U32(0) + U32(kMovieScale) + U32(kFrames * kMovieScale / kFrameRate) +
                                          U32(0x10000) + U16(0x100) + Bytes(10, '\0') + kMatrix + U32(0) + U32(0) +
                                          U32(0) + U32(0) + U32(0) + U32(0) + U32(3));
  std::ofstream out(path, std::ios::binary);
  out << ftyp << Atom("mdat", data)
      << Atom("moov",
              movie_header + VideoTrack(frame.size(), frame_offsets, changes_codec) + SoundTrack(sound_offsets));
  // Stream failures stick, so one test after the flush covers a failed open and failed writes
  // alike.
  return bool(out.flush());
}

}  // namespace

bool WriteOldQuickTime(const std::string& path) { return Write(path, false); }

bool WriteOldQuickTimeChangingCodec(const std::string& path) { return Write(path, true); }
