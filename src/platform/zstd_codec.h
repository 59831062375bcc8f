// zstd compression (RFC 8878) as the release's compressed forms use it: single frames
// for many small inputs, one stream for a whole file (a long window, all cores, or a
// patch against an older file), and a decoder fed piece by piece with bounds on what it
// may hold. zstd's own header stays in zstd_codec.cpp.
//
//   ZstdFrameEncoder encoder(19);
//   TQ_TRY(encoder.Encode(chunk, frames));        // Appends one frame.
//
//   ZstdDecoder decoder({.windowLogMax = 20});
//   auto step = TQ_TRY(decoder.Decode(in, out));  // Bytes read, bytes written, frame end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tq {

/// The compression levels zstd offers, fastest to smallest (levels above 19 need far
/// more memory to compress).
inline constexpr int kZstdLeastLevel = 1;
inline constexpr int kZstdMostLevel = 22;

/// The most bytes one frame holding `size` bytes takes (zstd's own bound).
size_t ZstdFrameBound(size_t size);

/// Compresses many inputs one after another, each into a frame of its own that decodes
/// alone: its content size in its header, no checksum (what it holds is checked against
/// digests), no dictionary. One encoder per thread; its tables are reused.
class ZstdFrameEncoder {
 public:
  explicit ZstdFrameEncoder(int level);
  ~ZstdFrameEncoder();
  ZstdFrameEncoder(const ZstdFrameEncoder&) = delete;
  ZstdFrameEncoder& operator=(const ZstdFrameEncoder&) = delete;

  /// Appends one frame holding all of `data` to `out`.
  Status Encode(std::span<const char> data, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ZstdStreamOptions {
  int level = 19;
  /// The window's size as a power of two; 0 leaves it to zstd (for the level and size).
  int windowLog = 0;
  /// Long-distance matching, which finds repeats far back in a large window.
  bool longDistance = false;
  /// Threads that compress besides the caller; 0: all of it on the caller's thread.
  int workers = 0;
  /// Content that the data may refer back to (an older version of it), as if it came
  /// right before; the decoder must be given the same bytes. Read while compressing.
  std::span<const char> prefix = {};
};

/// Compresses all of `data` as one frame (its size in its header, no checksum), handing
/// the compressed bytes to `sink` piece by piece. The sink's first failure ends it.
Status ZstdCompressStream(std::span<const char> data, const ZstdStreamOptions& options,
                          const std::function<Status(std::span<const char>)>& sink);

struct ZstdDecoderOptions {
  /// A frame whose window is larger than 2^windowLogMax is refused: what the decoder
  /// allocates for history is bounded by that (and by the frame's content size).
  int windowLogMax = 20;
  /// What the first frame was compressed against (ZstdStreamOptions::prefix); it must
  /// stay readable until that frame has been decoded.
  std::span<const char> prefix = {};
};

/// Decodes a sequence of frames that arrives in pieces.
class ZstdDecoder {
 public:
  explicit ZstdDecoder(const ZstdDecoderOptions& options);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  struct Step {
    size_t read = 0;          // Bytes of the input taken.
    size_t written = 0;       // Bytes of the output filled.
    bool frameEnded = false;  // A frame ended with this step, its content all written.
  };
  /// Decodes as much of `in` into `out` as either allows, stopping at the end of a frame
  /// (the next call starts the next one). Fails on data that is no valid zstd, and on a
  /// window above the limit.
  Result<Step> Decode(std::span<const char> in, std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tq
