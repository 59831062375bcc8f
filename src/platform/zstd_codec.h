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
//
//   ZstdInPlaceDecoder whole({.windowLogMax = 27}, mapping);  // All of the output.
//   auto step = TQ_TRY(whole.Decode(in));                     // Written behind the last.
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

struct ZstdStep {
  size_t read = 0;          // Bytes of the input taken.
  size_t written = 0;       // Bytes of the output filled.
  bool frameEnded = false;  // A frame ended with this step, its content all written.
};

/// Decodes a sequence of frames that arrives in pieces. It keeps a copy of each frame's
/// window (up to 2^windowLogMax bytes) for the references back into it.
class ZstdDecoder {
 public:
  explicit ZstdDecoder(const ZstdDecoderOptions& options);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  using Step = ZstdStep;
  /// Decodes as much of `in` into `out` as either allows, stopping at the end of a frame
  /// (the next call starts the next one). Fails on data that is no valid zstd, and on a
  /// window above the limit.
  Result<Step> Decode(std::span<const char> in, std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Decodes a sequence of frames that arrives in pieces straight into one buffer that
/// takes all of the output (a file's mapping): the frames refer back into that buffer,
/// so the decoder keeps no window of its own, whatever the window's size. The window
/// limit still holds.
class ZstdInPlaceDecoder {
 public:
  /// `output` must outlive the decoder and be written by nothing else meanwhile.
  ZstdInPlaceDecoder(const ZstdDecoderOptions& options, std::span<char> output);
  ~ZstdInPlaceDecoder();
  ZstdInPlaceDecoder(const ZstdInPlaceDecoder&) = delete;
  ZstdInPlaceDecoder& operator=(const ZstdInPlaceDecoder&) = delete;

  /// Decodes as much of `in` as it can into the output right behind what is there,
  /// stopping at the end of a frame. Fails as ZstdDecoder does, and on output that
  /// would run past the buffer's end (ErrorKind::Integrity).
  Result<ZstdStep> Decode(std::span<const char> in);
  /// The bytes of the output written so far, from its start.
  size_t Written() const { return written_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::span<char> output_;
  size_t written_ = 0;
};

}  // namespace tq
