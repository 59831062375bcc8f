#include "release/chunk_index.h"

#include <gtest/gtest.h>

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

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

/// The index a release would publish; with `rules`, the content cut by those instead.
ChunkIndex IndexOf(const std::string& content, std::optional<ChunkRules> rules = std::nullopt) {
  TempDir dir;
  const std::string path = dir.path() + "/f.bin";
  Write(path, content);
  auto index = rules ? ChunkLocalCopy(path, *rules) : IndexFile(path);
  EXPECT_TRUE(index) << index.error().message();
  return index.value_or(ChunkIndex{});
}

/// The chunks of `b` whose digest does not occur among those of `a`.
size_t NewChunks(const ChunkIndex& a, const ChunkIndex& b) {
  std::set<ChunkDigest> known;
  for (const Chunk& c : a.chunks) known.insert(c.digest);
  size_t fresh = 0;
  for (const Chunk& c : b.chunks) fresh += known.count(c.digest) == 0;
  return fresh;
}

TEST(ChunkIndex, TheAverageGrowsWithTheSquareRootOfTheSize) {
  constexpr int64_t kMiB = 1024 * 1024;
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 12},
      {1, 12},
      {32 * kMiB - 1, 12},
      {32 * kMiB, 13},
      {64 * kMiB + 4096, 13},
      {128 * kMiB - 1, 13},
      {128 * kMiB, 14},
      {256 * kMiB - 4096, 14},
      {256 * kMiB + 4096, 14},
      {1024 * kMiB, 15},
      {2048 * kMiB, 16},
      {int64_t{1} << 40, 18},
  };
  for (const auto& [size, shift] : cases) {
    SCOPED_TRACE(size);
    const ChunkRules rules = ChunkRulesFor(size);
    EXPECT_EQ(rules.averageShift, shift);
    EXPECT_EQ(rules.Min() * 2, rules.Average());
    EXPECT_EQ(rules.Max(), rules.Average() * 4);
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
    if (i + 1 < index.chunks.size()) {
      EXPECT_GE(c.length, rules.Min());
    }
    EXPECT_EQ(HexEncode(c.digest), Digest(content.substr(c.offset, c.length)).substr(0, 16));
    next += c.length;
  }
  EXPECT_EQ(next, index.size);
  // Content-defined cuts on random data land near the average, not at either bound.
  const double average = double(content.size()) / double(index.chunks.size());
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
      size_t n = cuts == &whole ? content.size() - at : 1 + random() % 5000;
      n = std::min(n, content.size() - at);
      std::span<const char> rest(content.data() + at, n);
      while (!rest.empty()) {
        const size_t taken = chunker.Scan(rest);
        at += taken;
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
  const ChunkIndex before = IndexOf(old, rules);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string changed = old;
  for (size_t i = 4'000'000; i < 4'000'100; ++i) changed[i] ^= 0x5a;
  const Case cases[] = {
      {"insertion near the start", old.substr(0, 1000) + RandomBytes(4096, 5) + old.substr(1000)},
      {"removal near the start", old.substr(0, 3000) + old.substr(7000)},
      {"bytes changed in the middle", changed},
      {"appended at the end", old + RandomBytes(50'000, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkIndex after = IndexOf(c.content, rules);
    EXPECT_GT(after.chunks.size(), 100u);
    // The chunk holding the edit and at most its neighbours differ; the rest is shared.
    EXPECT_LE(NewChunks(before, after), 3u);
  }
}

TEST(ChunkIndex, EncodingRoundTrips) {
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

  // Version 3 adds each frame's length; the frames' offsets follow from them.
  ChunkIndex framed = IndexOf(RandomBytes(200'000, 9));
  framed.framed = true;
  int64_t at = 0;
  for (Chunk& c : framed.chunks) {
    c.frameLength = c.length / 3 + 1;
    c.frameOffset = at;
    at += c.frameLength;
  }
  const std::string bytes = EncodeChunkIndex(framed);
  EXPECT_EQ(bytes.size(), 56 + 16 * framed.chunks.size());
  EXPECT_EQ(bytes[8], 3);
  auto decoded = DecodeChunkIndex(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, framed);
}

TEST(ChunkIndex, RefusesMalformedIndexes) {
  const ChunkIndex good = IndexOf(RandomBytes(1024 * 1024, 8));
  ASSERT_GT(good.chunks.size(), 3u);
  const std::string valid = EncodeChunkIndex(good);
  auto edited = [&](auto&& change) {
    ChunkIndex copy = good;
    change(copy);
    return EncodeChunkIndex(copy);
  };
  // The same chunks with frames (version 3), changed by `change`.
  auto framed = [&](auto&& change) {
    ChunkIndex copy = good;
    copy.framed = true;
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
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"another format", patched(0, 'X'), "not a chunk index"},
      {"a later version", patched(8, 4), "unsupported version 4"},
      {"version 3 with the entries of version 2", patched(8, 3), "truncated"},
      {"a frame of no bytes", framed([](ChunkIndex& i) { i.chunks[1].frameLength = 0; }),
       "chunk 1 has a frame of 0 bytes"},
      {"a frame beyond what its chunk can take", framed([](ChunkIndex& i) {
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
    EXPECT_NE(decoded.error().message().find(c.message), std::string::npos)
        << decoded.error().message();
    EXPECT_EQ(decoded.error().message().rfind("invalid chunk index: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tq
