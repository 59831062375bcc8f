#include "release/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace tq {
namespace {

constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x74617271'75696c6cULL;
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<uint64_t, 256> kGear = MakeGear();

}  // namespace

uint64_t GearValue(unsigned char byte) { return kGear[byte]; }

ChunkRules ChunkRulesFor(int64_t size) {
  const auto log2 = static_cast<uint32_t>(
      size < 1 ? 0 : std::bit_width(static_cast<uint64_t>(size)) - 1);  // ⌊log2 size⌋
  return ChunkRules{.averageShift =
                        std::clamp((log2 + 1) / 2, kLeastAverageShift, kMostAverageShift)};
}

ChunkRules FramedChunkRulesFor(int64_t size) {
  return ChunkRules{.averageShift =
                        std::min(ChunkRulesFor(size).averageShift + 2, kMostFramedAverageShift)};
}

// A cut falls where the hash's high 32 bits are below 2^32 / (Average() - Min()): one
// position in that many past the minimum, so that chunks average Average() bytes.
Chunker::Chunker(ChunkRules rules)
    : min_(rules.Min()),
      max_(rules.Max()),
      cutBelow_((uint64_t{1} << 32) / (rules.Average() - rules.Min())) {}

size_t Chunker::Scan(std::span<const char> data) {
  if (atCut_) {
    atCut_ = false;
    hash_ = 0;
    length_ = 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  // The first min_ bytes can never end a chunk and their hash is forgotten by the
  // time a cut may fall (it depends on the last 64 bytes only): skip them.
  if (length_ + 64 < min_) {
    i = std::min<size_t>(n, min_ - 64 - length_);
    length_ += static_cast<uint32_t>(i);
  }
  uint64_t hash = hash_;
  // Up to the byte before the minimum, the hash only.
  if (length_ + 1 < min_) {
    const size_t end = std::min<size_t>(n, i + (min_ - 1 - length_));
    for (size_t j = i; j < end; ++j) hash = (hash << 1) + kGear[bytes[j]];
    length_ += static_cast<uint32_t>(end - i);
    i = end;
  }
  // From the minimum on, any byte may end the chunk: where the hash's high 32 bits are
  // below cutBelow_, that is the whole hash below cutBelow_ << 32.
  const uint64_t below = cutBelow_ << 32;
  const size_t end = std::min<size_t>(n, i + (max_ - length_));
  for (size_t j = i; j < end; ++j) {
    hash = (hash << 1) + kGear[bytes[j]];
    if (hash < below) {
      length_ += static_cast<uint32_t>(j + 1 - i);
      hash_ = hash;
      atCut_ = true;
      return j + 1;
    }
  }
  length_ += static_cast<uint32_t>(end - i);
  hash_ = hash;
  if (length_ >= max_) {
    atCut_ = true;
    return end;
  }
  return n;
}

}  // namespace tq
