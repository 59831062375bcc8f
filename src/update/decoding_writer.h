// zstd frames decoded straight into a HashingWriter's buffers: each step decodes into
// the room the writer gives, and a room is handed over once it is full, so what is held
// in memory is the writer's pool and the decoder's window. For the download step only.
//
//   DecodingWriter decoding(writer, {.windowLogMax = 20});
//   auto piece = TQ_TRY(decoding.Step(in, most));   // Reads some of `in`, writes <= most.
//   ... piece.out: the bytes just decoded (readable until the next step) ...
//   TQ_TRY(decoding.Finish());                      // Everything handed and written.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"
#include "platform/zstd_codec.h"
#include "update/hashing_writer.h"

namespace tq {

class DecodingWriter {
 public:
  DecodingWriter(HashingWriter& writer, const ZstdDecoderOptions& options)
      : writer_(writer), decoder_(options) {}

  struct Piece {
    size_t read = 0;                 // Bytes of the input taken.
    std::span<const char> out = {};  // The bytes decoded; readable until the next step.
    bool frameEnded = false;         // A frame ended, all its content decoded.
  };

  /// Decodes from `in` into at most `most` bytes (at least one byte of room is given
  /// when `most` allows it).
  Result<Piece> Step(std::span<const char> in, size_t most) {
    if (filled_ == room_.size()) {
      if (filled_ > 0) TQ_TRY(writer_.Hand(filled_));
      room_ = writer_.Room();
      filled_ = 0;
    }
    const std::span<char> out = room_.subspan(filled_, std::min(room_.size() - filled_, most));
    const auto step = TQ_TRY(decoder_.Decode(in, out));
    filled_ += step.written;
    return Piece{step.read, out.first(step.written), step.frameEnded};
  }

  /// Hands what is decoded so far to the writer, and its room with it, so that the
  /// writer may be fed in other ways.
  Status Flush() {
    if (filled_ > 0) TQ_TRY(writer_.Hand(filled_));
    filled_ = 0;
    room_ = {};
    return {};
  }

  /// Hands what is decoded and waits until the writer has written it all.
  Status Finish() {
    TQ_TRY(Flush());
    return writer_.Finish();
  }

 private:
  HashingWriter& writer_;
  ZstdDecoder decoder_;
  std::span<char> room_;
  size_t filled_ = 0;
};

}  // namespace tq
