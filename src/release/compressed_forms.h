// The compressed forms of a release file and its patches from earlier releases, as
// `tqctl manifest --chunks` and `--patch-from` write them beside the chunk index, and the
// bounds a launcher holds each to. All are zstd (RFC 8878) and nothing else; zstd's
// frames carry their content size, and a launcher checks what they decode to against the
// chunk index and the entry's SHA-256, so they carry no checksum of their own.
//
// Frames file, <path>.frames (the entry's "frames"): every chunk of the file's index
// (chunk_index.h), in file order, compressed as one zstd frame of its own that decodes
// alone (no dictionary), one right after another with nothing between. The index
// (version 3 or 4) gives each frame's length; frame i starts at the sum of the lengths
// before it. The whole file is therefore also the whole file's content, decoded frame by
// frame. A frame's window is at most FrameWindowLog(file size). Only a file that
// compresses (WorthCompressing) has a frames file, its chunks cut by the rules for
// compressed chunks (chunk index version 4).
//
// Whole stream, <path>.zst (the entry's "zstd"): the whole file as zstd frames (one, as
// written here) with long-distance matching in a window of at most 2^27 bytes
// (WholeStreamWindowLog). Written only when it is at least a sixteenth smaller than the
// frames file, which it is for text and data.
//
// Patch, <path>.<first 16 hex digits of the old file's SHA-256>.patch (an item of the
// entry's "patches"): the file as zstd frames compressed against the old file as a prefix
// (raw content, as `zstd --patch-from` does), with long-distance matching in a window of
// at most 2^PatchWindowLog(old size, new size) bytes, at a fast level when that makes it
// no larger than kSmallPatch, else at the release's. Its item names the SHA-256 of the
// old file, the patch's own size and SHA-256. Listed only when smaller than each whole
// form of the file.
//
// A launcher decodes each with the window bound of its kind and refuses a frame that
// asks for more, output beyond the chunk's or the entry's length, and anything that does
// not end at a frame's end; then falls back to the next way. It decodes a whole stream
// and a patch in place into the new file's mapping, so their windows cost it no memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "release/chunk_index.h"

namespace tq {

/// The level of `tqctl manifest` unless --compression-level says otherwise: zstd's
/// strongest before the levels that need far more memory.
inline constexpr int kDefaultCompressionLevel = 19;

/// A patch is made at this level first, and kept when it is no larger than kSmallPatch:
/// a small change's patch comes out nearly as small as at the strongest levels (a few
/// hundred bytes more), in a fiftieth of the time those take to read the old file in.
inline constexpr int kFastPatchLevel = 3;
inline constexpr int64_t kSmallPatch = 4096;

/// The largest window of a whole stream: 128 MiB, as `zstd --long` has it.
inline constexpr int kWholeStreamWindowLogMax = 27;

/// The window bound of the frames of a file of `fileSize` bytes: the longest chunk of
/// any index version.
int FrameWindowLog(int64_t fileSize);
/// The window of a file's whole stream: the file's size rounded up to a power of two,
/// from 1 KiB to 2^kWholeStreamWindowLogMax.
int WholeStreamWindowLog(int64_t fileSize);
/// The window of a patch: room for the larger of the two files (the smallest power of two
/// above it), so that the old file stays in reach for all of the new one; 1 KiB to 2 GiB.
int PatchWindowLog(int64_t oldSize, int64_t newSize);

struct CompressionSettings {
  int level = kDefaultCompressionLevel;
  /// Threads to compress on, the caller's included; 0: one per core.
  int threads = 0;
};

struct WrittenFile {
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters.
};

/// Whether compressed forms of `content` pay: zstd at a fast level makes samples of it
/// (all of a small file; of a larger one, 64 pieces of 64 KiB spread evenly) at least a
/// sixteenth smaller. Data that is compressed already, or random, is not.
bool WorthCompressing(std::span<const char> content);

/// Writes the frames file of `content` to `path`, its chunks as `index` cuts them, each
/// compressed on one of the threads; fills in each chunk's frame and marks the index
/// framed (a plain one becomes version 3).
Result<WrittenFile> WriteFramesFile(std::span<const char> content, ChunkIndex& index,
                                    const std::string& path, const CompressionSettings& settings);
/// Writes the whole stream of `content` to `path`.
Result<WrittenFile> WriteWholeStream(std::span<const char> content, const std::string& path,
                                     const CompressionSettings& settings);
/// Writes the patch that makes `content` from `old` to `path` (at kFastPatchLevel first).
Result<WrittenFile> WritePatch(std::span<const char> old, std::span<const char> content,
                               const std::string& path, const CompressionSettings& settings);

}  // namespace tq
