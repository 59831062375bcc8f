#include "update/hashing_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

constexpr size_t kBuffer = HashingWriter::kBufferSize;

/// Hands `body` over in pieces of the sizes given (in rotation) and finishes.
Status HandOver(HashingWriter& writer, const std::string& body, const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    const std::span<char> room = writer.Room();
    const size_t n = std::min({sizes[i % sizes.size()], room.size(), body.size() - at});
    std::memcpy(room.data(), body.data() + at, n);
    if (auto handed = writer.Hand(n); !handed) return handed;
    at += n;
  }
  return writer.Finish();
}

TEST(HashingWriter, WritesAndHashesEveryPieceInOrder) {
  struct Case {
    const char* name;
    size_t bodySize;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"a small body, written inline", 50'000, {1000}},
      {"full buffers, most of them on the worker", 20 * kBuffer, {kBuffer}},
      {"pieces of every size, empty ones among them",
       6 * 1024 * 1024 + 17,
       {0, 1, 4095, kBuffer, 65536, 0, 100'003, kBuffer - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/body";
    const std::string body = PatternBytes(c.bodySize);
    auto file = fs::CreateExclusive(path, 0644);
    ASSERT_TRUE(file);
    Sha256 digest;
    {
      HashingWriter writer(**file, digest);
      ASSERT_TRUE(HandOver(writer, body, c.pieces));
    }
    ASSERT_TRUE((*file)->Close());
    EXPECT_TRUE(ReadWhole(path) == body);
    EXPECT_EQ(digest.HexDigest(), Digest(body));
  }
}

/// A file whose writes fail from the one that would pass `capacity` bytes on, as a
/// full disk's do. Keeps what it was given, and counts the writes tried after a failed
/// one.
class FillingFile : public fs::File {
 public:
  explicit FillingFile(size_t capacity) : capacity_(capacity) {}

  Result<size_t> Read(std::span<char>) override { return Fail("not readable"); }
  Status Write(std::span<const char> data) override {
    if (failed_) ++writesAfterFailure_;
    if (failed_ || content_.size() + data.size() > capacity_) {
      failed_ = true;
      return Fail("write /disk/body: no space left on device");
    }
    content_.append(data.data(), data.size());
    ++writes_;
    return {};
  }
  Status Seek(int64_t) override { return {}; }
  Status Sync() override { return {}; }
  Status Close() override { return {}; }

  const std::string& content() const { return content_; }
  size_t writes() const { return writes_; }
  int writesAfterFailure() const { return writesAfterFailure_; }

 private:
  size_t capacity_;
  std::string content_;
  size_t writes_ = 0;
  bool failed_ = false;
  int writesAfterFailure_ = 0;
};

TEST(HashingWriter, AFailedWriteStopsTheWritingAndIsReturned) {
  const struct {
    const char* name;
    size_t capacity;
  } cases[] = {
      {"while writing inline", 3 * kBuffer + 5},
      {"on the worker", 9 * kBuffer + 5},
  };
  const std::string body = PatternBytes(40 * kBuffer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FillingFile file(c.capacity);
    Sha256 digest;
    HashingWriter writer(file, digest);
    size_t handed = 0;
    Status result;
    while (result && handed < body.size() / kBuffer) {
      std::memcpy(writer.Room().data(), body.data() + handed * kBuffer, kBuffer);
      result = writer.Hand(kBuffer);
      if (result) ++handed;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "write /disk/body: no space left on device");
    // The piece that failed is the writes'th; the reader is never more than the pool
    // ahead of the writing, so it learns of the failure soon after.
    EXPECT_LE(handed, file.writes() + HashingWriter::kBuffers);
    const Status finished = writer.Finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), result.error().message());
    EXPECT_EQ(file.writesAfterFailure(), 0);
    EXPECT_TRUE(file.content() == body.substr(0, file.writes() * kBuffer));
  }
}

}  // namespace
}  // namespace tq
