// Content-defined chunking: cuts a byte stream where its content says so, so that an
// insertion or a removal moves only the boundaries next to it and every chunk further
// on keeps its bytes (and its digest).
//
//   Chunker chunker;
//   while (more data) {
//     std::span<const char> rest = data;
//     while (!rest.empty()) {
//       const size_t taken = chunker.Scan(rest);   // bytes up to a cut, or all of them
//       ... bytes rest[0, taken) belong to the current chunk ...
//       if (chunker.AtCut()) ... the current chunk ends here ...
//       rest = rest.subspan(taken);
//     }
//   }
//   ... whatever is left after the last cut is the last chunk ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tq {

/// The chunking rules of one file: cuts fall on average every Average() bytes, and a
/// chunk is never shorter than half of that (except the last one of a stream) nor longer
/// than four times that. Changing them, or the gear table, changes every index: the
/// index format's version names them.
///
/// An edit costs the chunks it touches plus, at each of its ends, part of a chunk that
/// holds old bytes too, while the index costs an entry per chunk. A minimum of half the
/// average keeps the lengths close to the average, which is what is wasted per edit; an
/// average that grows with the square root of the file's size keeps the index and that
/// waste about even (8 KiB for 64 MiB, 16 KiB for 256 MiB, 32 KiB for 1 GiB).
struct ChunkRules {
  uint32_t averageShift = 15;  // The average is 2^averageShift bytes.

  uint32_t Average() const { return uint32_t{1} << averageShift; }
  uint32_t Min() const { return Average() / 2; }
  uint32_t Max() const { return Average() * 4; }
  bool operator==(const ChunkRules&) const = default;
};

/// The bounds of the average: 4 KiB for files under 32 MiB, 256 KiB for the largest.
inline constexpr uint32_t kLeastAverageShift = 12;
inline constexpr uint32_t kMostAverageShift = 18;

/// The rules for a file of `size` bytes: an average of 2^((⌊log2 size⌋ + 1) / 2) bytes,
/// within the bounds. The average changes at odd powers of two (32 MiB, 128 MiB,
/// 512 MiB, ...), so a file of a round size that grows or shrinks a little between
/// releases keeps its rules.
ChunkRules ChunkRulesFor(int64_t size);

/// The bound of the average for chunks fetched compressed: 1 MiB.
inline constexpr uint32_t kMostFramedAverageShift = 20;

/// The rules for a file of `size` bytes whose chunks are fetched as compressed frames
/// (compressed_forms.h): an average four times that of ChunkRulesFor(size), up to the
/// bound. A changed chunk then costs a fraction of its length, which moves the balance
/// between what an edit wastes and what the index costs towards longer chunks, and
/// longer chunks compress better on their own: on real releases (executables, a
/// JavaScript bundle, JSON data) an edited copy fetched the fewest bytes at four times
/// the plain average.
ChunkRules FramedChunkRulesFor(int64_t size);

/// A gear-hash chunker (as in FastCDC): the hash runs over the bytes of the current
/// chunk (each byte shifts it left by one and adds that byte's gear value, so only the
/// last 64 bytes count); no cut falls in the first Min() bytes; after them a cut falls
/// where the hash's high 32 bits, read as a number, are below 2^32 / (Average() - Min());
/// a cut is forced at Max(). One rule for every length (no normalised chunking) lets the
/// cuts after an edit fall back onto the old ones within a chunk.
class Chunker {
 public:
  explicit Chunker(ChunkRules rules);

  /// Consumes bytes of the current chunk and returns how many: all of `data`, or
  /// fewer when a cut falls inside it (then AtCut() is true and the next call starts
  /// a new chunk).
  size_t Scan(std::span<const char> data);
  /// The last Scan ended its chunk.
  bool AtCut() const { return atCut_; }

 private:
  uint32_t min_;
  uint32_t max_;
  uint64_t cutBelow_;
  uint64_t hash_ = 0;
  uint32_t length_ = 0;  // Bytes of the current chunk consumed so far.
  bool atCut_ = false;
};

/// The gear value of a byte: splitmix64 (Steele, Lea, Flood) of a counter seeded with
/// 0x74617271'75696c6c, one draw per byte value in order 0..255.
uint64_t GearValue(unsigned char byte);

}  // namespace tq
