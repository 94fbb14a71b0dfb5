#include "tests/mutate.h"

#include <algorithm>

namespace {

// splitmix64: small, and the same everywhere, unlike the standard
// library's distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t bound) { return bound == 0 ? 0 : Next() % bound; }

 private:
  uint64_t state_;
};

enum Kind { kFlipBits, kZeroRange, kCutRange, kSplice, kCutEnd, kKinds };
const char* const kKindNames[] = {"flip bits", "zero a range", "cut a range", "splice", "cut the end"};

// Ranges are mostly short, sometimes long: parsers break on both.
size_t RangeLength(Random& random, size_t size) {
  size_t most = random.Below(4) == 0 ? size / 4 : 64;
  return 1 + random.Below(std::max<size_t>(most, 1));
}

template <typename Step>
void Steps(uint64_t seed, Step step) {
  Random random(seed);
  int count = 1 + static_cast<int>(random.Below(3));
  for (int i = 0; i < count; ++i) step(static_cast<Kind>(random.Below(kKinds)), random);
}

}  // namespace

std::string Mutate(const std::string& original, const std::string& donor, uint64_t seed, std::string* what) {
  std::string bytes = original;
  if (what) what->clear();
  Steps(seed, [&](Kind kind, Random& random) {
    if (bytes.empty()) return;
    if (what) *what += (what->empty() ? "" : ", ") + std::string(kKindNames[kind]);
    size_t at = random.Below(bytes.size());
    size_t length = std::min(RangeLength(random, bytes.size()), bytes.size() - at);
    switch (kind) {
      case kFlipBits:
        for (size_t flips = 1 + random.Below(16); flips > 0; --flips)
          bytes[random.Below(bytes.size())] ^= static_cast<char>(1 << random.Below(8));
        break;
      case kZeroRange:
        std::fill_n(bytes.begin() + at, length, '\0');
        break;
      case kCutRange:
        if (length < bytes.size()) bytes.erase(at, length);
        break;
      case kSplice:
        if (!donor.empty()) {
          size_t from = random.Below(donor.size());
          bytes.insert(at, donor, from, RangeLength(random, donor.size()));
        }
        break;
      case kCutEnd:
        bytes.resize(std::max<size_t>(at, 1));
        break;
      case kKinds:
        break;
    }
  });
  if (bytes == original && !bytes.empty()) bytes[seed % bytes.size()] ^= 0x10;
  return bytes;
}

// The FLV layout: a 9-byte header and a 4-byte size of the tag before; then
// each tag as type, 24-bit data size, 24-bit time, its high byte, 24-bit
// stream id, the data, and the 4-byte size of the tag.
std::string SetFlvTagTimeHighByte(const std::string& flv, int tag, uint8_t high) {
  constexpr size_t kFileHeader = 9 + 4, kTagHeader = 11, kHighByteAt = 7, kTrailer = 4;
  if (flv.compare(0, 3, "FLV") != 0) return flv;
  std::string damaged = flv;
  size_t at = kFileHeader;
  for (int i = 0; at + kTagHeader <= flv.size(); ++i) {
    if (i == tag) {
      damaged[at + kHighByteAt] = char(high);
      return damaged;
    }
    size_t size = (uint8_t(flv[at + 1]) << 16) | (uint8_t(flv[at + 2]) << 8) | uint8_t(flv[at + 3]);
    at += kTagHeader + size + kTrailer;
  }
  return flv;
}
