// Packs: the small files of a release, many to an object, so that a fresh install far
// from the host fetches them in a few requests instead of one each. The manifest's
// "packs" names every pack (its address and size) and the one pack index (its address,
// size and SHA-256, so that a signature over the manifest covers it). Every packed file
// keeps its own entry and address: a launcher that does not know packs, or finds one
// damaged, fetches the file there.
//
// Pack, <first 16 hex digits of its SHA-256>.pack: zstd frames (RFC 8878), one right
// after another with nothing between, so that the whole pack is one zstd stream that
// `zstd -d` turns into its files' contents, one after another. Each frame decodes alone
// (no dictionary) and holds the contents of one or more files, whole, back to back; a
// frame's content is at most kPackFrameContentMost bytes, so a reader needs a window of
// that much at most (kPackWindowLog). A pack is named after its bytes, written once and
// never changed: hosts and caches may keep it for ever.
//
// Pack index, <first 16 hex digits of its SHA-256>.packs; all integers little-endian,
// nothing before or after:
//
//   offset  size  field
//   0       8     magic "TQPACKIX"
//   8       4     format version, 1
//   12      4     pack count p, the manifest's packs in their order
//   16      4     frame count f
//   20      4     file count n
//   24      4×p   frames in each pack (at least one)
//   ..      8×f   each frame, pack by pack, in its pack's order: its length in the pack
//                 (4), the length of its content (4)
//   ..      16×n  each file, frame by frame, in its frame's order: the first 8 bytes of
//                 its SHA-256 (8), its frame (4), its length (4)
//
// A frame starts where the frames before it in its pack end; a file starts in its frame's
// content where the files before it in that frame end. So nothing in the index says
// where anything lies: it follows from the lengths, and no two files or frames can
// overlap. A file is found by its digest and its length, so that a release whose files
// repeat one content packs it once. A reader accepts an index only when it is exactly as
// long as its counts say, every pack and every frame has something in it, the files of
// each frame fill its content exactly, every length is within its bounds (a frame's
// within what zstd may take for its content), and no count is above what a release may
// have. What the frames decode to is checked against each file's full SHA-256 from the
// manifest when it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/chunk_index.h"

namespace tq {

/// Files below this size are packed; larger ones have compressed forms and chunks of
/// their own, which serve them better.
inline constexpr int64_t kPackedFileLimit = 256 * 1024;
/// The most content one frame of a pack holds, and the window a reader needs for it.
inline constexpr uint32_t kPackFrameContentMost = 256 * 1024;
inline constexpr int kPackWindowLog = 18;
static_assert(uint32_t{1} << kPackWindowLog == kPackFrameContentMost);
/// The most files a pack index lists, and the most bytes of one that are read.
inline constexpr uint32_t kPackIndexFilesMost = 1'000'000;
inline constexpr size_t kPackIndexLimit = 32 * 1024 * 1024;

struct PackFrame {
  uint32_t pack = 0;     // The manifest's pack it lies in.
  int64_t offset = 0;    // Where it starts in that pack.
  uint32_t length = 0;   // Its bytes in the pack.
  uint32_t content = 0;  // The bytes it decodes to.

  bool operator==(const PackFrame&) const = default;
};

struct PackedFile {
  ChunkDigest digest{};  // The first bytes of its SHA-256.
  uint32_t frame = 0;    // Its frame in PackIndex::frames.
  uint32_t offset = 0;   // Where it starts in the frame's content.
  uint32_t length = 0;

  bool operator==(const PackedFile&) const = default;
};

struct PackIndex {
  uint32_t packs = 0;
  std::vector<PackFrame> frames;  // Pack by pack, each in its pack's order.
  std::vector<PackedFile> files;  // Frame by frame, each in its frame's order.

  /// The bytes of pack `pack`: the lengths of its frames.
  int64_t PackSize(uint32_t pack) const;
  bool operator==(const PackIndex&) const = default;
};

/// The files of an index, found by their digest and length.
class PackedFiles {
 public:
  explicit PackedFiles(const PackIndex& index);
  /// The file of that digest and length, if the index lists one.
  const PackedFile* Find(const FileDigest& sha256, int64_t length) const;

 private:
  const PackIndex& index_;
  std::vector<uint32_t> byDigest_;  // Positions in index_.files, by digest and length.
};

/// The digest written as 64 lower-case hexadecimal characters; nothing for any other text.
std::optional<FileDigest> FileDigestOfHex(std::string_view hex);

std::string EncodePackIndex(const PackIndex& index);
/// Reads an index with the checks described above; never trusts a count or a length
/// before the bytes behind it are there.
Result<PackIndex> DecodePackIndex(std::string_view bytes);

/// A file for a pack, in the order the packs list their files.
struct PackInput {
  FileDigest sha256{};
  uint32_t length = 0;  // 1 to kPackedFileLimit - 1.
};

/// Where files go, given in release order: into frames and packs cut by their content,
/// so that a file that changes moves only the frame and pack it lies in, and a release
/// whose other files stay the same makes the same packs again, byte for byte, under the
/// same names. A digest that repeats is packed once (its first time). The frames come
/// out without their lengths in the pack, which compressing them gives.
PackIndex PlanPacks(std::span<const PackInput> files);

}  // namespace tq
