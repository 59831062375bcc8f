/*
 * Holds the hasher to known digests first, then uses its one-call form as the reference for
 * streamed input and for files. Only the public header is used, so the same expectations apply to
 * either backend. A failure in the first test therefore throws doubt on the results of the others.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

TEST(Sha256, MatchesKnownDigests) {
  // The 56-byte input is an edge of the padding: 56 bytes, one marker byte and the 8-byte length
  // make 65, so the padding spills into a second 64-byte block.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Sha256Hex(Bytes(c.input)), c.digest);
  }
}

TEST(Sha256, StreamedPiecesGiveTheDigestOfTheWhole) {
  std::string data;
  // i * 7 alone would repeat every 256 bytes; i >> 8 adds one more for each run of 256, so
  // neighbouring runs differ and a swapped or repeated piece would show.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7 + (i >> 8)));
  Sha256 hash;
  // Uneven pieces, including empty ones, straddle the 64-byte block boundary.
  size_t pos = 0, step = 0;
  while (pos < data.size()) {
    // The sizes run 0, 37, 74 up to 4995, then wrap to 32. An empty piece leaves pos where it is,
    // but step still grows, so the loop goes on.
    size_t n = std::min(data.size() - pos, (step++ * 37) % 5000);
    hash.Update(std::span<const char>(data.data() + pos, n));
    pos += n;
  }
  EXPECT_EQ(hash.HexDigest(), Sha256Hex(Bytes(data)));
}

TEST(FileSHA256, HashesTheWholeFileOrPassesTheOpenErrorOn) {
  TempDir dir;
  std::string big(200000, 'q');
  Write(dir.path() + "/big", big);
  Write(dir.path() + "/empty", "");
  EXPECT_EQ(FileSHA256(dir.path() + "/big").value(), Digest(big));
  EXPECT_EQ(FileSHA256(dir.path() + "/empty").value(), Digest(""));
  auto missing = FileSHA256(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The system's own reason follows the operation and the path.
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir.path() + "/missing: "))
      << missing.error().message();
}

}  // namespace
}  // namespace tq
