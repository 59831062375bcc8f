// The compressed forms as the launcher decodes them: arbitrary bytes fed to the decoder
// in pieces of varying sizes, the frames into rooms of varying sizes, the whole stream
// and a patch in place into one buffer of varying size (the file's mapping), each with
// the window bound of its kind. Properties: a step never reads more than it was given
// nor writes more than its room, in place nothing is written past the buffer's end, and
// what the frame encoder makes decodes back to its input whatever the pieces.
//
// Input: one byte choosing the case and the piece sizes, then the data; for a patch the
// data's first half is the old file and the second the patch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/zstd_codec.h"
#include "release/compressed_forms.h"

namespace {

constexpr size_t kMostOutput = 1 << 20;

/// Decodes `body` fed `piece` bytes at a time into rooms of `room` bytes, stopping at
/// kMostOutput; what it decoded, and whether it ended at a frame's end.
std::string DecodeAll(std::string_view body, const tq::ZstdDecoderOptions& options, size_t piece,
                      size_t room, bool& atFrameEnd) {
  tq::ZstdDecoder decoder(options);
  std::string out;
  std::vector<char> buffer(room);
  atFrameEnd = false;
  size_t at = 0;
  for (int idle = 0; idle < 2 && out.size() <= kMostOutput;) {
    const size_t take = std::min(piece, body.size() - at);
    auto step = decoder.Decode(std::span<const char>(body.data() + at, take), buffer);
    if (!step) return out;
    TQ_FUZZ_CHECK(step->read <= take);
    TQ_FUZZ_CHECK(step->written <= buffer.size());
    at += step->read;
    out.append(buffer.data(), step->written);
    if (step->read == 0 && step->written == 0) {
      ++idle;
      continue;
    }
    idle = 0;
    atFrameEnd = step->frameEnded;
  }
  return out;
}

/// Decodes `body` fed `piece` bytes at a time in place into a buffer of `room` bytes.
void DecodeInPlace(std::string_view body, const tq::ZstdDecoderOptions& options, size_t piece,
                   size_t room) {
  std::vector<char> buffer(room);
  tq::ZstdInPlaceDecoder decoder(options, buffer);
  size_t at = 0;
  for (int idle = 0; idle < 2;) {
    const size_t take = std::min(piece, body.size() - at);
    const size_t before = decoder.Written();
    auto step = decoder.Decode(std::span<const char>(body.data() + at, take));
    if (!step) return;
    TQ_FUZZ_CHECK(step->read <= take);
    TQ_FUZZ_CHECK(decoder.Written() == before + step->written);
    TQ_FUZZ_CHECK(decoder.Written() <= buffer.size());
    at += step->read;
    idle = step->read == 0 && step->written == 0 ? idle + 1 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = 1 + (choice >> 2 & 7) * 977;
  const size_t room = 1 + (choice >> 5) * 4093;
  const size_t whole = (choice >> 5) * 150'001;  // In place: all of the output, up to 1 MiB.
  bool atFrameEnd = false;
  switch (choice & 3) {
    case 0: {  // A frames file of a file of about 1 MiB.
      (void)DecodeAll(bytes, {.windowLogMax = tq::FrameWindowLog(kMostOutput)}, piece, room,
                      atFrameEnd);
      break;
    }
    case 1: {  // A whole stream.
      DecodeInPlace(bytes, {.windowLogMax = tq::kWholeStreamWindowLogMax}, piece, whole);
      break;
    }
    case 2: {  // A patch against the first half.
      const std::string_view old = bytes.substr(0, bytes.size() / 2);
      const std::string_view patch = bytes.substr(bytes.size() / 2);
      DecodeInPlace(patch,
                    {.windowLogMax = tq::PatchWindowLog(static_cast<int64_t>(old.size()),
                                                        static_cast<int64_t>(whole)),
                     .prefix = std::span<const char>(old.data(), old.size())},
                    piece, whole);
      break;
    }
    case 3: {  // What the encoder makes decodes back, frame by frame.
      tq::ZstdFrameEncoder encoder(1 + choice % 5);
      std::string frames;
      const std::string_view a = bytes.substr(0, bytes.size() / 3);
      const std::string_view b = bytes.substr(bytes.size() / 3);
      TQ_FUZZ_CHECK(encoder.Encode(std::span<const char>(a.data(), a.size()), frames));
      TQ_FUZZ_CHECK(encoder.Encode(std::span<const char>(b.data(), b.size()), frames));
      TQ_FUZZ_CHECK(frames.size() <= tq::ZstdFrameBound(a.size()) + tq::ZstdFrameBound(b.size()));
      const std::string back = DecodeAll(frames, {.windowLogMax = 20}, piece, room, atFrameEnd);
      TQ_FUZZ_CHECK(back == bytes);
      TQ_FUZZ_CHECK(atFrameEnd);
      break;
    }
  }
  return 0;
}
