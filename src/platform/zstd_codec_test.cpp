/*
 * Checks the zstd codec by round trips: generated data is compressed, fed back to a decoder in
 * small pieces, and compared together with the positions at which frames ended. Two helpers drive
 * the decoders, one for the streaming decoder and one for the in-place decoder, and both return
 * the error message instead of failing, so tests can also expect refusals. The data comes from
 * seeded generators, so every run sees the same bytes.
 */
#include "platform/zstd_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tq {
namespace {

// Text of few distinct words, which compresses well. Equal seeds give equal beginnings whatever
// the length; the last word is cut to fit.
std::string Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"tarnquill ", "realm ", "rune ", "the ", "of ", "d2 "};
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < n) s += kWords[random() % 6];
  s.resize(n);
  return s;
}

// Bytes with no pattern to find, so a compressed form much smaller than the data must have drawn
// on something else, such as a prefix.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string Compress(const std::string& data, const ZstdStreamOptions& options) {
  std::string out;
  EXPECT_TRUE(ZstdCompressStream(data, options, [&](std::span<const char> piece) -> Status {
    out.append(piece.data(), piece.size());
    return {};
  }));
  return out;
}

struct Decoded {
  std::string content;
  std::vector<size_t> frameEnds;  // Output sizes at which a frame ended.
  std::string error;
};

/// Feeds `data` to a decoder in pieces of `piece` bytes, with output room of `room`.
Decoded DecodeAll(const std::string& data, const ZstdDecoderOptions& options, size_t piece = 7,
                  size_t room = 5) {
  ZstdDecoder decoder(options);
  Decoded out;
  size_t at = 0;
  std::vector<char> buffer(room);
  // Running out of input is not the end, since the decoder may still hold output that did not fit
  // into `room`. The loop stops after four steps in a row that neither read nor wrote anything.
  for (int stuck = 0; stuck < 4;) {
    const size_t take = std::min(piece, data.size() - at);
    auto step = decoder.Decode(std::span<const char>(data.data() + at, take), buffer);
    if (!step) {
      out.error = step.error().message();
      return out;
    }
    at += step->read;
    out.content.append(buffer.data(), step->written);
    // Counted after the append, so the position includes the bytes this step wrote.
    if (step->frameEnded) out.frameEnds.push_back(out.content.size());
    stuck = step->read == 0 && step->written == 0 ? stuck + 1 : 0;
  }
  return out;
}

TEST(Zstd, FramesDecodeOneAfterAnotherAndEachReportsItsEnd) {
  const std::string a = Text(3000, 1), b = Random(500, 2), c = Text(1, 3);
  ZstdFrameEncoder encoder(19);
  std::string frames;
  for (const std::string* part : {&a, &b, &c}) ASSERT_TRUE(encoder.Encode(*part, frames));
  // The bound is 3000 / 2 + 500 + 100 = 2100 bytes: the text must shrink to less than half, the
  // random part may stay as it is, and 100 bytes are left for framing.
  EXPECT_LT(frames.size(), a.size() / 2 + b.size() + 100);
  // A limit of 2^12 = 4096 bytes suffices, as the largest frame holds 3000.
  const Decoded decoded = DecodeAll(frames, {.windowLogMax = 12});
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.content == a + b + c);
  EXPECT_EQ(decoded.frameEnds, (std::vector<size_t>{3000, 3500, 3501}));
}

TEST(Zstd, AWindowAboveTheLimitIsRefused) {
  const std::string data = Text(1 << 21, 4);
  const std::string packed = Compress(data, {.level = 3, .windowLog = 21, .longDistance = true});
  // The data fills a window of 2^21 bytes, so a limit of 21 just admits the frame and 20 is one
  // step too small.
  EXPECT_EQ(DecodeAll(packed, {.windowLogMax = 21}, 65536, 65536).content.size(), data.size());
  EXPECT_EQ(DecodeAll(packed, {.windowLogMax = 20}, 65536, 65536).error,
            "zstd: Frame requires too much memory for decoding");
}

TEST(Zstd, APatchDecodesOnlyAgainstItsPrefix) {
  const std::string old = Random(200'000, 5);
  std::string changed = old;
  for (size_t i = 1000; i < 1100; ++i) changed[i] = 'x';
  // The matching bytes lie 200,000 back, within the window of 2^19 = 524,288. Random data would
  // not shrink by itself, so a patch below 1000 bytes shows that the prefix was used.
  const std::string patch =
      Compress(changed, {.level = 19, .windowLog = 19, .longDistance = true, .prefix = old});
  EXPECT_LT(patch.size(), 1000u);
  EXPECT_TRUE(DecodeAll(patch, {.windowLogMax = 19, .prefix = old}, 100, 4096).content == changed);
  // Without it (or with another) the references point at nothing, or at other bytes.
  EXPECT_NE(DecodeAll(patch, {.windowLogMax = 19}, 100, 4096).error, "");
  const std::string another = Random(old.size(), 6);
  const Decoded other = DecodeAll(patch, {.windowLogMax = 19, .prefix = another}, 100, 4096);
  // Either outcome is right: the frame carries no checksum, so wrong prefix bytes may decode
  // without an error into wrong content.
  EXPECT_TRUE(!other.error.empty() || other.content != changed);
}

/// Decodes `data` in place into a buffer of `room` bytes, fed in pieces of `piece`.
Decoded DecodeInPlace(const std::string& data, const ZstdDecoderOptions& options, size_t room,
                      size_t piece = 1000) {
  std::vector<char> buffer(room);
  ZstdInPlaceDecoder decoder(options, buffer);
  Decoded out;
  size_t at = 0;
  for (int stuck = 0; stuck < 4;) {
    const size_t take = std::min(piece, data.size() - at);
    auto step = decoder.Decode(std::span<const char>(data.data() + at, take));
    if (!step) {
      out.error = step.error().message();
      return out;
    }
    at += step->read;
    // Output is never moved out of the buffer, so the decoder's running total is itself the
    // position of the frame's end.
    if (step->frameEnded) out.frameEnds.push_back(decoder.Written());
    stuck = step->read == 0 && step->written == 0 ? stuck + 1 : 0;
  }
  // Only the written part counts, as the buffer may be larger than the output. After an error the
  // content stays empty.
  out.content.assign(buffer.data(), decoder.Written());
  return out;
}

TEST(Zstd, InPlaceDecodingFillsItsOneBufferAndNeverRunsPastIt) {
  // References reach back further than any piece of input or output.
  const std::string data = Text(1 << 21, 7) + Random(1 << 16, 8) + Text(1 << 20, 7);
  const std::string stream = Compress(data, {.level = 3, .windowLog = 22, .longDistance = true});
  const Decoded whole = DecodeInPlace(stream, {.windowLogMax = 22}, data.size(), 777);
  EXPECT_EQ(whole.error, "");
  EXPECT_TRUE(whole.content == data);
  EXPECT_EQ(whole.frameEnds, std::vector<size_t>{data.size()});

  // One byte too little room is enough to be refused, with the codec's own message instead of
  // zstd's.
  const Decoded tooLong = DecodeInPlace(stream, {.windowLogMax = 22}, data.size() - 1);
  EXPECT_EQ(tooLong.error, "zstd: decodes to more than the " + std::to_string(data.size() - 1) +
                               " bytes it has room for");
  EXPECT_EQ(DecodeInPlace(stream, {.windowLogMax = 21}, data.size()).error,
            "zstd: Frame requires too much memory for decoding");

  // Frames follow each other in the buffer; a patch refers into its prefix.
  const std::string a = Text(3000, 1), b = Random(500, 2);
  ZstdFrameEncoder encoder(19);
  std::string frames;
  for (const std::string* part : {&a, &b}) ASSERT_TRUE(encoder.Encode(*part, frames));
  // The buffer has 500 bytes more than the two frames fill, and pieces of 3 bytes split even the
  // frame headers.
  const Decoded both = DecodeInPlace(frames, {.windowLogMax = 12}, 4000, 3);
  EXPECT_TRUE(both.content == a + b);
  EXPECT_EQ(both.frameEnds, (std::vector<size_t>{3000, 3500}));

  const std::string old = Random(300'000, 9);
  // Dropping the first 1000 bytes shifts everything, so each match lies 300,000 - 1000 = 299,000
  // bytes back, in the prefix at first and later in the output buffer itself.
  std::string changed = old.substr(1000) + "new end";
  const std::string patch =
      Compress(changed, {.level = 19, .windowLog = 19, .longDistance = true, .prefix = old});
  const Decoded patched =
      DecodeInPlace(patch, {.windowLogMax = 19, .prefix = old}, changed.size(), 64);
  EXPECT_EQ(patched.error, "");
  EXPECT_TRUE(patched.content == changed);
}

TEST(Zstd, WhatIsNoZstdIsAnError) {
  // The first piece of 7 bytes already covers the four-byte magic number that a frame must start
  // with.
  EXPECT_EQ(DecodeAll("not zstd at all", {}).error, "zstd: Unknown frame descriptor");
}

}  // namespace
}  // namespace tq
