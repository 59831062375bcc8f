// The large copies of a mod folder hashed while the manifest is on its way, and a run
// that takes their digests only while the copies are the files that were hashed.
#include "update/early_hashes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/update_run.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

std::string Large(char fill) {
  return std::string(static_cast<size_t>(EarlyHashes::kSmallest) + 4096, fill);
}

TEST(EarlyHashes, HashesTheLargeCopiesOfTheModFolderAndNoOtherFile) {
  TempDir dir;
  const std::string mod = JoinPath({dir.path(), "TarnquillD2"});
  const auto at = [&](std::string_view path) { return JoinPath({mod, path}); };
  WriteTestFile(at("d2extra.mpq"), Large('a'));
  WriteTestFile(at("data/global/big.dc6"), Large('b'));
  WriteTestFile(at("small.txt"), "small");
  WriteTestFile(at(".tq-0123456789abcdef.download.tmp"), Large('c'));  // The engine's own.
  std::error_code linked;
  std::filesystem::create_symlink(at("d2extra.mpq"), at("link.mpq"), linked);

  EarlyHashes early(mod);
  const auto digest = [&](std::string_view path) {
    auto stamp = fs::StampOf(at(path));
    return stamp ? early.DigestOf(at(path), *stamp) : std::nullopt;
  };
  EXPECT_EQ(digest("d2extra.mpq"), Digest(Large('a')));
  EXPECT_EQ(digest("data/global/big.dc6"), Digest(Large('b')));
  EXPECT_EQ(digest("small.txt"), std::nullopt);
  EXPECT_EQ(digest(".tq-0123456789abcdef.download.tmp"), std::nullopt);
  if (!linked) {
    EXPECT_EQ(digest("link.mpq"), std::nullopt);  // A link is never followed.
  }

  // A copy changed since it was hashed has no digest here: the run hashes it again.
  WriteTestFile(at("d2extra.mpq"), Large('z'));
  EXPECT_EQ(digest("d2extra.mpq"), std::nullopt);
  // Nor has a folder that is not there, nor anything in it.
  EarlyHashes none(JoinPath({dir.path(), "missing"}));
  EXPECT_EQ(none.DigestOf(JoinPath({dir.path(), "missing", "x"}), {}), std::nullopt);
}

// The run takes an early digest only for the file that was hashed: an old copy replaced
// while the manifest was on its way is looked at again and brought in line.
TEST(EarlyHashes, ACopyChangedWhileTheManifestCameIsHashedAgain) {
  TempDir dir;
  const std::string mod = JoinPath({dir.path(), "game", "TarnquillD2"});
  const std::string released = Large('r');
  WriteTestFile(JoinPath({mod, "d2extra.mpq"}), released);
  test::RawHttpServer server([&](const test::ServerRequest& req, test::ServerConn& conn) {
    if (req.target == "/d2extra.mpq") return conn.Respond(200, released);
    // The copy, hashed early by now, is replaced before the manifest comes.
    std::this_thread::sleep_for(200ms);
    WriteTestFile(JoinPath({mod, "d2extra.mpq"}), Large('p'));
    conn.Respond(200, R"({"version": "2.0", "files": [{"path": "d2extra.mpq", "url": ")" +
                          server.Url("/d2extra.mpq") + R"(", "sha256": ")" + Digest(released) +
                          R"(", "size": )" + std::to_string(released.size()) + "}]}");
  });
  CancelContext stop;
  const UpdateOutcome outcome =
      UpdateRun(stop, NewHttpClient({.timeout = 30s, .caFile = {}}),
                {.modDir = mod, .manifest = {.urls = {server.Url("/manifest.json")}}}, {});
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.files.Updated, std::vector<std::string>{"d2extra.mpq"});
  EXPECT_EQ(ReadWhole(JoinPath({mod, "d2extra.mpq"})), released);
}

}  // namespace
}  // namespace tq
