// The chunk index of a release file: where its content-defined chunks (chunker.h) lie
// and what their SHA-256 digests are, so that a launcher holding an older copy fetches
// only the chunks it does not have.
//
// Encoding (version 1), all integers little-endian, nothing before or after:
//
//   offset  size  field
//   0       8     magic "TQCHUNKS"
//   8       4     format version, 1 (it also names the chunking rules of chunker.h)
//   12      4     chunk count n
//   16      8     file size in bytes
//   24      32    SHA-256 of the whole file
//   56      44×n  chunks in file order, each: offset (8), length (4), SHA-256 (32)
//
// A reader accepts an index only when it is exactly 56 + 44×n bytes, the chunks are
// contiguous from offset 0 and cover the file size exactly, every chunk's length lies
// within the rules (the last may be shorter than kMinChunk), and n is no more than a
// file of that size can have. An empty file has no chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace tq {

using ChunkDigest = std::array<unsigned char, 32>;

struct Chunk {
  int64_t offset = 0;
  uint32_t length = 0;
  ChunkDigest sha256{};

  bool operator==(const Chunk&) const = default;
};

struct ChunkIndex {
  int64_t size = 0;
  ChunkDigest sha256{};
  std::vector<Chunk> chunks;

  bool operator==(const ChunkIndex&) const = default;
};

/// The most bytes of an index that are read: room for a file of 4 GiB cut at the
/// average chunk length many times over.
inline constexpr size_t kChunkIndexLimit = 8 * 1024 * 1024;

std::string EncodeChunkIndex(const ChunkIndex& index);
/// Reads an index with the checks described above; never trusts a count or a length
/// before the bytes behind it are there.
Result<ChunkIndex> DecodeChunkIndex(std::string_view bytes);

/// Chunks and hashes what `file` delivers until its end, streaming.
Result<ChunkIndex> IndexStream(fs::File& file);
/// IndexStream of the file at `path`.
Result<ChunkIndex> IndexFile(const std::string& path);

/// The digest as 64 lower-case hexadecimal characters.
std::string DigestHex(const ChunkDigest& digest);

}  // namespace tq
