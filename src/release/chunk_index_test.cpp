/*
 * Checks the cutting rules, the chunks they give, the binary form and its refusals. Contents come
 * from seeded random bytes, so every run sees the same cuts. Helpers write them to a temporary
 * file to go through the same path-based functions as a release file or a local copy, while the
 * tests of framed layouts index from memory and make up frame lengths, since no frames file is
 * needed to encode them. The malformed cases start from one valid index and spoil it in one
 * respect at a time.
 */
#include "release/chunk_index.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "base/strings.h"
#include "platform/zstd_codec.h"
#include "release/chunker.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

// The standard fixes the output of `mt19937` for a given seed, so the bytes are the same on every
// platform. Each draw gives one byte, its lowest 8 bits.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

/// The index a release without compressed forms would publish.
ChunkIndex IndexOf(const std::string& content) {
  TempDir dir;
  const std::string path = dir.path() + "/f.bin";
  Write(path, content);
  auto index = IndexFile(path);
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the caller goes on with an empty index.
  EXPECT_TRUE(index) << index.error().message();
  return index.value_or(ChunkIndex{});
}

/// The chunks of `content` as a local copy, cut by `rules`.
std::vector<LocalChunk> LocalChunksOf(const std::string& content, ChunkRules rules) {
  TempDir dir;
  const std::string path = dir.path() + "/f.bin";
  Write(path, content);
  auto chunks = ChunkLocalCopy(path, rules);
  EXPECT_TRUE(chunks) << chunks.error().message();
  return chunks.value_or(std::vector<LocalChunk>{});
}

/// The chunks of `b` whose digest does not occur among those of `a`.
size_t NewChunks(const std::vector<LocalChunk>& a, const std::vector<LocalChunk>& b) {
  std::set<ChunkDigest> known;
  for (const LocalChunk& c : a) known.insert(c.digest);
  size_t fresh = 0;
  // Adds 1 for each digest not found. `ChunkLocalCopy` has already dropped repeats, so this counts
  // distinct new chunks.
  for (const LocalChunk& c : b) fresh += known.count(c.digest) == 0;
  return fresh;
}

TEST(ChunkIndex, TheAverageGrowsWithTheSquareRootOfTheSize) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t size;
    uint32_t shift;        // Of the plain rules.
    uint32_t framedShift;  // Of the rules for compressed chunks.
  };
  // The rows sit on both sides of each step. Four times the size adds one to the shift and so
  // doubles the average: 32 MiB gives 13, 128 MiB gives 14. The shift starts at 12 and stops at
  // 18, which 2^36 and 2^40 bytes share. The framed shift is 2 higher throughout, an average four
  // times as long.
  const Case cases[] = {
      {0, 12, 14},
      {1, 12, 14},
      {32 * kMiB - 1, 12, 14},
      {32 * kMiB, 13, 15},
      {64 * kMiB + 4096, 13, 15},
      {128 * kMiB - 1, 13, 15},
      {128 * kMiB, 14, 16},
      {256 * kMiB - 4096, 14, 16},
      {256 * kMiB + 4096, 14, 16},
      {1024 * kMiB, 15, 17},
      {2048 * kMiB, 16, 18},
      {int64_t{1} << 36, 18, 20},
      {int64_t{1} << 40, 18, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    for (const auto& [rules, shift] : {std::pair(ChunkRulesFor(c.size), c.shift),
                                       std::pair(FramedChunkRulesFor(c.size), c.framedShift)}) {
      EXPECT_EQ(rules.averageShift, shift);
      EXPECT_EQ(rules.Min() * 2, rules.Average());
      EXPECT_EQ(rules.Max(), rules.Average() * 4);
    }
  }
}

TEST(ChunkIndex, CoversTheFileWithChunksWithinTheRules) {
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 1);
  const ChunkRules rules = ChunkRulesFor(static_cast<int64_t>(content.size()));
  ASSERT_EQ(rules.Average(), 4096u);
  const ChunkIndex index = IndexOf(content);
  EXPECT_EQ(index.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(HexEncode(index.sha256), Digest(content));
  ASSERT_FALSE(index.chunks.empty());
  int64_t next = 0;
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    const Chunk& c = index.chunks[i];
    SCOPED_TRACE("chunk " + std::to_string(i));
    EXPECT_EQ(c.offset, next);
    EXPECT_LE(c.length, rules.Max());
    // Only the last chunk may be shorter than the minimum, since the file's end cuts it and not
    // its content.
    if (i + 1 < index.chunks.size()) {
      EXPECT_GE(c.length, rules.Min());
    }
    // 8 digest bytes are 16 hex digits, hence the prefix of the full digest.
    EXPECT_EQ(HexEncode(c.digest), Digest(content.substr(c.offset, c.length)).substr(0, 16));
    next += c.length;
  }
  EXPECT_EQ(next, index.size);
  // Content-defined cuts on random data land near the average, not at either bound.
  const double average = double(content.size()) / double(index.chunks.size());
  // About 768 chunks are expected here, and the band allows averages from roughly 3686 to 4506
  // bytes.
  EXPECT_GT(average, rules.Average() * 0.9);
  EXPECT_LT(average, rules.Average() * 1.1);
}

TEST(ChunkIndex, CutsDoNotDependOnHowTheBytesArrive) {
  const std::string content = RandomBytes(1024 * 1024, 2);
  std::vector<size_t> whole, split;
  for (auto* cuts : {&whole, &split}) {
    Chunker chunker(ChunkRulesFor(static_cast<int64_t>(content.size())));
    std::mt19937 random(3);
    size_t at = 0, chunkStart = 0;
    while (at < content.size()) {
      // The first pass offers all the remaining bytes at once, the second pieces of 1 to 5000
      // bytes, so cuts fall within, across and at the ends of pieces. The seed keeps the piece
      // lengths the same on each run.
      size_t n = cuts == &whole ? content.size() - at : 1 + random() % 5000;
      n = std::min(n, content.size() - at);
      std::span<const char> rest(content.data() + at, n);
      while (!rest.empty()) {
        const size_t taken = chunker.Scan(rest);
        at += taken;
        // Records only lengths that end in a cut. The tail after the last cut is left out of both
        // lists, so it cannot make them differ.
        if (chunker.AtCut()) {
          cuts->push_back(at - chunkStart);
          chunkStart = at;
        }
        rest = rest.subspan(taken);
      }
    }
  }
  EXPECT_EQ(whole, split);
  EXPECT_GT(whole.size(), 3u);
}

TEST(ChunkIndex, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string old = RandomBytes(8 * 1024 * 1024, 4);
  // The chunks of a file of some hundred MiB, larger than the edits.
  const ChunkRules rules{.averageShift = 15};
  const std::vector<LocalChunk> before = LocalChunksOf(old, rules);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string changed = old;
  // XOR with a nonzero value changes every one of the 100 bytes, whatever it held, and leaves the
  // length as it was.
  for (size_t i = 4'000'000; i < 4'000'100; ++i) changed[i] ^= 0x5a;
  // The insertion and the removal shift all later bytes, by 4096 and 4000. Blocks at fixed offsets
  // would then nearly all differ, whereas cuts that follow the content fall into step again soon
  // after the edit.
  const Case cases[] = {
      {"insertion near the start", old.substr(0, 1000) + RandomBytes(4096, 5) + old.substr(1000)},
      {"removal near the start", old.substr(0, 3000) + old.substr(7000)},
      {"bytes changed in the middle", changed},
      {"appended at the end", old + RandomBytes(50'000, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LocalChunk> after = LocalChunksOf(c.content, rules);
    // An average of 32768 bytes gives about 256 chunks in 8 MiB. Without this check the bound of 3
    // would also hold for a file cut into only a few chunks.
    EXPECT_GT(after.size(), 100u);
    // The chunk holding the edit and at most its neighbours differ; the rest is shared.
    EXPECT_LE(NewChunks(before, after), 3u);
  }
}

TEST(ChunkIndex, EncodingRoundTrips) {
  // Covers no chunk at all, the shortest file, one byte below the plain minimum of 2048, many
  // chunks, and a size past 32 MiB where the plain rules change. The last matters because the
  // decoder picks its rules from the stored size.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{2047}, size_t{2 * 1024 * 1024}, size_t{33 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const ChunkIndex index = IndexOf(RandomBytes(size, 7));
    const std::string bytes = EncodeChunkIndex(index);
    EXPECT_EQ(bytes.size(), 56 + 12 * index.chunks.size());
    auto decoded = DecodeChunkIndex(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, index);
  }
  EXPECT_TRUE(IndexOf("").chunks.empty());

  // Versions 3 and 4 add each frame's length; the frames' offsets follow from them.
  const std::string content = RandomBytes(200'000, 9);
  for (const auto& [layout, version] :
       {std::pair(ChunkLayout::Framed, 3), std::pair(ChunkLayout::Wide, 4)}) {
    SCOPED_TRACE(version);
    ChunkIndex framed =
        IndexContent(content, layout == ChunkLayout::Wide ? layout : ChunkLayout::Plain);
    // Layouts 2 and 3 share their rules, so plain cuts can simply be relabelled as framed. Wide
    // cuts have to be made as such, or the decoder would measure them against other limits.
    framed.layout = layout;
    int64_t at = 0;
    for (Chunk& c : framed.chunks) {
      // The added 1 keeps the frame of even a 1- or 2-byte chunk from being empty, which the
      // decoder refuses.
      c.frameLength = c.length / 3 + 1;
      // Offsets are not encoded. The decoder sums the lengths, so the expected index must do the
      // same to compare equal.
      c.frameOffset = at;
      at += c.frameLength;
    }
    const std::string bytes = EncodeChunkIndex(framed);
    EXPECT_EQ(bytes.size(), 56 + 16 * framed.chunks.size());
    // Byte 8 is the lowest byte of the little-endian version, which is enough for values this
    // small.
    EXPECT_EQ(bytes[8], version);
    auto decoded = DecodeChunkIndex(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, framed);
  }
  // Wider rules cut longer chunks.
  EXPECT_LT(IndexContent(content, ChunkLayout::Wide).chunks.size() * 2,
            IndexContent(content).chunks.size());
}

TEST(ChunkIndex, ALocalCopyIsLookedUpByDigestWithTheFirstOfEach) {
  // The same stretch twice: after the first chunk of its second copy, its chunks repeat.
  const std::string stretch = RandomBytes(300'000, 11);
  const std::string content = stretch + stretch + RandomBytes(5000, 12);
  const ChunkIndex index = IndexContent(content);
  std::map<ChunkDigest, int64_t> first;
  // `emplace` leaves an existing entry alone, and the chunks come in file order, so each digest
  // keeps its lowest offset. The map also iterates in digest order, the order `ChunkLocalCopy`
  // sorts by.
  for (const Chunk& c : index.chunks) first.emplace(c.digest, c.offset);
  // Demands at least 11 repeated chunks, so that the comparison really tests the removal of
  // repeats.
  ASSERT_LT(first.size() + 10, index.chunks.size());
  std::vector<LocalChunk> expected;
  for (const auto& [digest, offset] : first) expected.push_back({digest, offset});
  EXPECT_EQ(LocalChunksOf(content, index.Rules()), expected);
}

TEST(ChunkIndex, RefusesMalformedIndexes) {
  const ChunkIndex good = IndexOf(RandomBytes(1024 * 1024, 8));
  ASSERT_GT(good.chunks.size(), 3u);
  const std::string valid = EncodeChunkIndex(good);
  // Changes the fields and then encodes, so the header and byte count stay consistent and only the
  // changed value is wrong. `patched` below instead overwrites one encoded byte, for faults that
  // the encoder cannot produce.
  auto edited = [&](auto&& change) {
    ChunkIndex copy = good;
    change(copy);
    return EncodeChunkIndex(copy);
  };
  // The same chunks with frames (version 3), changed by `change`.
  auto framed = [&](auto&& change) {
    ChunkIndex copy = good;
    copy.layout = ChunkLayout::Framed;
    for (Chunk& c : copy.chunks) c.frameLength = c.length / 2;
    change(copy);
    return EncodeChunkIndex(copy);
  };
  auto patched = [&](size_t at, char value) {
    std::string bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Each message names the check that must catch the fault. Version 3 on 12-byte entries is
  // "truncated" because 16 bytes an entry are then expected. A 1 at byte 15 is the top byte of the
  // count and adds 2^24, where 1 MiB allows at most 513 chunks.
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"another format", patched(0, 'X'), "not a chunk index"},
      {"a later version", patched(8, 5), "unsupported version 5"},
      {"version 3 with the entries of version 2", patched(8, 3), "truncated"},
      {"chunks cut by the plain rules read as version 4",
       [&] {
         // Version 4 doubles the minimum twice, to 8192 bytes, so 1 MiB may have at most 129
         // chunks. The plain cuts give about twice that and fail on the count, before any entry is
         // read.
         std::string bytes = framed([](ChunkIndex&) {});
         bytes[8] = 4;
         return bytes;
       }(),
       "chunks for"},
      {"a frame of no bytes", framed([](ChunkIndex& i) { i.chunks[1].frameLength = 0; }),
       "chunk 1 has a frame of 0 bytes"},
      {"a frame beyond what its chunk can take", framed([](ChunkIndex& i) {
         // One byte over the bound, the smallest excess that has to be refused.
         i.chunks[2].frameLength = static_cast<uint32_t>(ZstdFrameBound(i.chunks[2].length) + 1);
       }),
       "chunk 2 has a frame of"},
      {"the first version, whose chunks were cut by other rules", patched(8, 1),
       "unsupported version 1"},
      {"cut off", valid.substr(0, valid.size() - 1), "truncated"},
      {"cut in the header", valid.substr(0, 40), "truncated header"},
      {"trailing bytes", valid + "x", "trailing bytes"},
      {"a count beyond the file", patched(15, 1), "chunks for"},
      {"larger than the limit", std::string(kChunkIndexLimit + 1, '\0'), "larger than 8 MiB"},
      {"a chunk too long",
       edited([](ChunkIndex& i) { i.chunks[0].length = ChunkRulesFor(i.size).Max() + 1; }),
       "chunk 0 has length"},
      {"an empty last chunk", edited([](ChunkIndex& i) {
         // The size shrinks along with the chunk, so the sum still matches and the zero length is
         // the only fault left.
         i.size -= i.chunks.back().length;
         i.chunks.back().length = 0;
       }),
       "has length 0"},
      {"a short chunk before the last", edited([](ChunkIndex& i) { i.chunks[0].length = 100; }),
       "chunk 0 has length 100"},
      {"chunks short of the size", edited([](ChunkIndex& i) { i.size += 1; }),
       "do not cover the file"},
      {"chunks past the size", edited([](ChunkIndex& i) { i.size -= 1; }), "past the file's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeChunkIndex(c.bytes);
    ASSERT_FALSE(decoded);
    // The messages also pin the order of the checks: the oversized input holds only zero bytes and
    // would fail the magic test too, yet it must be refused for its size.
    EXPECT_NE(decoded.error().message().find(c.message), std::string::npos)
        << decoded.error().message();
    // `rfind` with position 0 can match only at the start, so this tests for the prefix that
    // `Invalid` adds.
    EXPECT_EQ(decoded.error().message().rfind("invalid chunk index: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tq
