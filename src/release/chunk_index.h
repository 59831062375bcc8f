// The chunk index of a release file: where its content-defined chunks (chunker.h) lie
// and what their SHA-256 digests are, so that a launcher holding an older copy fetches
// only the chunks it does not have; from version 3 on, also where each chunk lies in
// the file's frames file (compressed_forms.h), so that it fetches them compressed.
//
// Encoding (versions 2, 3 and 4), all integers little-endian, nothing before or after:
//
//   offset  size  field
//   0       8     magic "TQCHUNKS"
//   8       4     format version, which names the chunking rules (chunker.h) and the
//                 entries: 2, chunks cut by ChunkRulesFor(file size); 3, the same with
//                 their frames; 4, chunks cut by FramedChunkRulesFor(file size) with
//                 their frames
//   12      4     chunk count n
//   16      8     file size in bytes
//   24      32    SHA-256 of the whole file
//   56      e×n   chunks in file order, each: length (4), the first 8 bytes of the
//                 chunk's SHA-256 (8), and in versions 3 and 4 the length of its frame
//                 (4); e is 12 in version 2 and 16 in versions 3 and 4
//
// Chunks follow each other from offset 0, so their offsets are the sums of the lengths
// before them; so do their frames in the frames file. The index is fetched for every
// changed file and its size is most of what a small change costs, so a chunk's digest is
// cut to 8 bytes. That is enough to tell the chunks of a local copy apart (two different
// chunks share them with a chance of 2^-64) and to catch a wrong range early; what gets
// installed is always checked against the whole file's full SHA-256, and a false match
// only costs the fall-back to fetching the file whole.
//
// A publisher writes version 4 for a file that compresses, whose chunks are fetched as
// frames, and version 2 for one that does not; version 3 is still read.
//
// A reader accepts an index only when it is exactly 56 + e×n bytes, the chunks cover
// the file size exactly, every chunk's length lies within its version's rules for that
// size (the last may be shorter than their minimum), every frame's length lies between 1 and the
// most a frame of its chunk's length can take (ZstdFrameBound), and n is no more than a
// file of that size can have. An empty file has no chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "release/chunker.h"

namespace tq {

using FileDigest = std::array<unsigned char, 32>;
/// The first bytes of a chunk's SHA-256.
using ChunkDigest = std::array<unsigned char, 8>;

/// The part of a SHA-256 that names a chunk.
ChunkDigest ChunkDigestOf(const FileDigest& sha256);

struct Chunk {
  int64_t offset = 0;
  uint32_t length = 0;
  ChunkDigest digest{};
  // Framed indexes only: where the chunk's frame starts in the frames file, and its length.
  int64_t frameOffset = 0;
  uint32_t frameLength = 0;

  bool operator==(const Chunk&) const = default;
};

/// How an index's chunks are cut, and whether each has its frame: its format version.
enum class ChunkLayout {
  Plain,   // Version 2: cut by ChunkRulesFor(size).
  Framed,  // Version 3: the same chunks, each with its frame.
  Wide,    // Version 4: cut by FramedChunkRulesFor(size), each with its frame.
};

/// The rules the chunks of a file of `size` bytes are cut by in `layout`.
ChunkRules ChunkRulesOf(ChunkLayout layout, int64_t size);

struct ChunkIndex {
  int64_t size = 0;
  FileDigest sha256{};
  std::vector<Chunk> chunks;
  ChunkLayout layout = ChunkLayout::Plain;

  /// Every chunk has its frame (versions 3 and 4); otherwise none has (version 2).
  bool Framed() const { return layout != ChunkLayout::Plain; }
  ChunkRules Rules() const { return ChunkRulesOf(layout, size); }
  bool operator==(const ChunkIndex&) const = default;
};

/// A chunk of a local copy as the delta download looks it up: 16 bytes a chunk, which
/// for a large copy is much of what an update holds in memory.
struct LocalChunk {
  ChunkDigest digest{};
  int64_t offset = 0;

  auto operator<=>(const LocalChunk&) const = default;
};

/// The most bytes of an index that are read: room for a file of 4 GiB cut at the
/// average chunk length many times over.
inline constexpr size_t kChunkIndexLimit = 8 * 1024 * 1024;

std::string EncodeChunkIndex(const ChunkIndex& index);
/// Reads an index with the checks described above; never trusts a count or a length
/// before the bytes behind it are there.
Result<ChunkIndex> DecodeChunkIndex(std::string_view bytes);

/// The index of the file at `path`, chunked by the plain rules for its size (version 2).
Result<ChunkIndex> IndexFile(const std::string& path);
/// The index of `content` (a mapped release file), cut as `layout` has it; the frames
/// of a framed layout are left for WriteFramesFile (compressed_forms.h) to fill in.
ChunkIndex IndexContent(std::span<const char> content, ChunkLayout layout = ChunkLayout::Plain);
/// The chunks of the local copy at `path`, cut by the rules of the version it is to
/// become, sorted (by digest, then offset) with only the first of each digest kept.
Result<std::vector<LocalChunk>> ChunkLocalCopy(const std::string& path, ChunkRules rules);

}  // namespace tq
