/*
 * Checks the pack index format and the planning of packs, with no files on disk and no
 * compression. An index written by hand goes through the encoder and the decoder, and then its
 * bytes are damaged in one way at a time to see each refused. Planning runs on thousands of
 * invented files, which are only a digest and a length. A plan leaves the frames' lengths open, so
 * the test fills them in before it gives the plan to the decoder.
 */
#include "release/pack_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace tq {
namespace {

FileDigest DigestOf(const std::string& content) {
  Sha256 digest;
  digest.Update(content);
  return digest.Digest();
}

// The digest is taken from the name, not from `length` bytes of content: a plan needs only digests
// and lengths, so another name stands for another file.
PackInput Input(const std::string& name, uint32_t length) {
  return {.sha256 = DigestOf(name), .length = length};
}

/// Two packs: the first with frames of two files and one file, the second with one.
PackIndex SmallIndex() {
  // The numbers must agree with each other for the decoder to accept them: files of 60 and 40
  // bytes fill the frame of 100, the second frame starts at 30 where the first ends, and offsets
  // start again at 0 in the second pack. The tests below rely on these values.
  PackIndex index;
  index.packs = 2;
  index.frames = {{.pack = 0, .offset = 0, .length = 30, .content = 100},
                  {.pack = 0, .offset = 30, .length = 12, .content = 7},
                  {.pack = 1, .offset = 0, .length = 9, .content = 5}};
  index.files = {{.digest = ChunkDigestOf(DigestOf("a")), .frame = 0, .offset = 0, .length = 60},
                 {.digest = ChunkDigestOf(DigestOf("b")), .frame = 0, .offset = 60, .length = 40},
                 {.digest = ChunkDigestOf(DigestOf("c")), .frame = 1, .offset = 0, .length = 7},
                 {.digest = ChunkDigestOf(DigestOf("d")), .frame = 2, .offset = 0, .length = 5}};
  return index;
}

// Lowest byte first, over four bytes that must already be there: 4096 (0x1000) becomes 00 10 00
// 00.
void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

TEST(PackIndex, RoundTripsAndDerivesEveryOffset) {
  const PackIndex index = SmallIndex();
  const std::string bytes = EncodePackIndex(index);
  // The header, then 8, 24 and 64 bytes of entries: 120 in all. Offsets take no room, as they are
  // not stored.
  EXPECT_EQ(bytes.size(), 24u + 4 * 2 + 8 * 3 + 16 * 4);
  auto decoded = DecodePackIndex(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, index);
  EXPECT_EQ(decoded->PackSize(0), 42);
  EXPECT_EQ(decoded->PackSize(1), 9);

  const PackedFiles files(*decoded);
  const PackedFile* b = files.Find(DigestOf("b"), 40);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->offset, 60u);
  // A digest with another length, or one not listed, is not found.
  EXPECT_EQ(files.Find(DigestOf("b"), 41), nullptr);
  // The length 5 is listed, for "d", so only the digest can rule this one out.
  EXPECT_EQ(files.Find(DigestOf("e"), 5), nullptr);
}

TEST(PackIndex, RefusesDamagedTruncatedAndLyingIndexes) {
  // Offsets in the encoding of SmallIndex(): packs at 24, frames at 32, files at 56.
  constexpr size_t kPacks = 24, kFrames = 32, kFiles = 56;
  // The changed lengths are picked to miss by one: the second file starts at 60 in a frame of 100,
  // so a length of 41 ends at 101 and one of 39 ends at 99.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"another magic", [](std::string& b) { b[0] = 'X'; }},
      {"a later version", [](std::string& b) { PutLE32(b, 8, 2); }},
      {"cut short by one byte", [](std::string& b) { b.pop_back(); }},
      {"cut after the header", [](std::string& b) { b.resize(24); }},
      {"a byte more", [](std::string& b) { b += '\0'; }},
      {"a file count past its entries", [](std::string& b) { PutLE32(b, 20, 5); }},
      {"a huge file count", [](std::string& b) { PutLE32(b, 20, 0xffffffff); }},
      {"more packs than frames", [](std::string& b) { PutLE32(b, 12, 4); }},
      {"a pack without frames", [=](std::string& b) { PutLE32(b, kPacks, 0); }},
      {"packs holding more frames than there are",
       [=](std::string& b) { PutLE32(b, kPacks + 4, 2); }},
      {"a frame of no bytes", [=](std::string& b) { PutLE32(b, kFrames, 0); }},
      {"a frame holding nothing", [=](std::string& b) { PutLE32(b, kFrames + 4, 0); }},
      {"a frame holding more than a frame may",
       [=](std::string& b) { PutLE32(b, kFrames + 4, kPackFrameContentMost + 1); }},
      {"a frame longer than zstd makes for its content",
       [=](std::string& b) { PutLE32(b, kFrames + 8, 4096); }},
      {"a file in a frame past its own", [=](std::string& b) { PutLE32(b, kFiles + 8, 1); }},
      {"a file of no bytes", [=](std::string& b) { PutLE32(b, kFiles + 12, 0); }},
      {"a file running past its frame", [=](std::string& b) { PutLE32(b, kFiles + 16 + 12, 41); }},
      {"files that leave part of a frame empty",
       [=](std::string& b) { PutLE32(b, kFiles + 16 + 12, 39); }},
      {"a file in a frame that does not exist",
       [=](std::string& b) { PutLE32(b, kFiles + 3 * 16 + 8, 3); }},
  };
  const std::string good = EncodePackIndex(SmallIndex());
  // The undamaged bytes must decode, or a refusal below would say nothing about the damage.
  ASSERT_TRUE(DecodePackIndex(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    auto decoded = DecodePackIndex(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message().starts_with("invalid pack index: "))
        << decoded.error().message();
  }
}

TEST(PackIndex, PlansFramesAndPacksWithinTheirBoundsAndPacksARepeatOnce) {
  std::vector<PackInput> inputs;
  for (int i = 0; i < 3000; ++i)
    inputs.push_back(
        Input("file " + std::to_string(i), 1000 + static_cast<uint32_t>(i % 7) * 9000));
  inputs.push_back(inputs[5]);  // The same content under another name.
  // At 262143 bytes it leaves one byte of a frame's 262144, too little for any other file here.
  inputs.push_back(Input("large", kPackedFileLimit - 1));
  const PackIndex plan = PlanPacks(inputs);

  // The 3002 inputs give 3001 files, because the repeat of input 5 gets no entry of its own.
  ASSERT_EQ(plan.files.size(), inputs.size() - 1);
  EXPECT_GT(plan.packs, 1u);
  EXPECT_GT(plan.frames.size(), plan.packs);
  // What the plan says decodes as an index once its frames have lengths.
  PackIndex sized = plan;
  // Decoding adds the offsets up from the lengths, so with every length 1 they must count 0, 1, 2
  // within a pack and start again at the next, or the comparison below fails.
  int64_t offset = 0;
  for (size_t i = 0; i < sized.frames.size(); ++i) {
    if (i > 0 && sized.frames[i - 1].pack != sized.frames[i].pack) offset = 0;
    sized.frames[i].length = 1;
    sized.frames[i].offset = offset++;
  }
  auto decoded = DecodePackIndex(EncodePackIndex(sized));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sized);
  for (const PackFrame& frame : plan.frames) EXPECT_LE(frame.content, kPackFrameContentMost);
}

TEST(PackIndex, AChangedFileMovesOnlyTheFrameAndPackItLiesIn) {
  std::vector<PackInput> inputs;
  for (int i = 0; i < 4000; ++i) inputs.push_back(Input("file " + std::to_string(i), 12000));
  const PackIndex before = PlanPacks(inputs);
  // The new length matters as well as the new digest: packs are compared below by the content
  // sizes of their frames, where a file of the same size could change unseen.
  inputs[2000] = Input("file 2000, edited", 15000);
  const PackIndex after = PlanPacks(inputs);

  // The packs are the same as before but for the one that holds the edited file, and at
  // most the one after it, where the cuts find their way back.
  const auto contentsOf = [](const PackIndex& index) {
    std::vector<std::vector<uint32_t>> packs(index.packs);
    for (const PackFrame& frame : index.frames) packs[frame.pack].push_back(frame.content);
    return packs;
  };
  const auto a = contentsOf(before);
  const auto b = contentsOf(after);
  // No digest repeats here, so file 2000 of the plan is input 2000.
  const uint32_t edited = after.frames[after.files[2000].frame].pack;
  ASSERT_GT(a.size(), 4u);
  for (uint32_t p = 0; p < edited; ++p) EXPECT_EQ(a[p], b[p]) << "pack " << p;
  // Counts equal packs from the end, since the edit may change how many there are. With 10 packs
  // and the edit in pack 4, at least 4 must match: packs 0 to 3 are compared above, and packs 4
  // and 5 may differ.
  size_t same = 0;
  while (same < std::min(a.size(), b.size()) && a[a.size() - 1 - same] == b[b.size() - 1 - same])
    ++same;
  EXPECT_GE(same + edited + 2, b.size());
}

}  // namespace
}  // namespace tq
