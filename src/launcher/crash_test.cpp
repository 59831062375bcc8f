// A launcher killed outright (SIGKILL, no clean-up of any kind) while it saves the
// settings or downloads a file: what it leaves must read back whole, and the next
// run must finish the job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/json.h"
#include "launcher/config.h"
#include "platform/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_records.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/download.h"
#include "update/staged_file.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

/// The crash helper, started with `args`; killed outright, with no chance to clean up.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) : child_(TQ_CRASH_HELPER, args) {}

  /// True when the helper had already ended on its own (and so was not killed).
  bool Kill() {
    const bool ended = !child_.Running();
    child_.Kill();
    run_ = child_.Wait();
    return ended;
  }
  int status() const { return run_.exitCode; }

 private:
  test::Child child_;
  test::ChildRun run_;
};

TEST(CrashSafety, SettingsKilledMidSaveReadBackAsTheOldOrTheNewRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/TarnquillD2/launcher-config.json";
  const Config records[] = {CrashTestRecord(0), CrashTestRecord(1)};
  ASSERT_TRUE(SaveConfig(path, records[0]));

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 20);
  int seen[2] = {0, 0};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(SaveConfig(path, records[0]));
    Helper saver({"save", path});
    // Once the saver has saved the second record its saves follow one another, however
    // slowly the machine started it: the kill lands among them.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool saving = false;
    while (!(saving = LoadConfig(path).value_or(DefaultConfig()) == records[1]) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(saving) << "the saver never saved";
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_FALSE(saver.Kill()) << "the saver stopped by itself, status " << saver.status();

    auto read = LoadConfig(path);
    ASSERT_TRUE(read) << read.error().message();
    const Config& loaded = *read;
    ASSERT_TRUE(loaded == records[0] || loaded == records[1]) << ToJson(loaded);
    ++seen[loaded == records[1] ? 1 : 0];
  }
  // Both records were found at some kill, so the kills did land among the saves.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

TEST(CrashSafety, DownloadKilledMidBodyKeepsTheOldFileAndTheNextRunFinishes) {
  const std::string content(300000, 'n');
  std::atomic<bool> stall{true};
  std::atomic<int> halvesSent{0};
  std::string rangeAsked;  // The second run's Range header.
  test::RawHttpServer server([&](const test::ServerRequest& req, test::ServerConn& conn) {
    if (!stall) {
      rangeAsked = req.Header("Range");
      const size_t half = content.size() / 2;
      if (rangeAsked == "bytes=" + std::to_string(half) + "-" && req.Header("If-Range") == "\"v1\"")
        return conn.Respond(206, content.substr(half),
                            {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                                   std::to_string(content.size() - 1) + "/" +
                                                   std::to_string(content.size())}});
      return conn.Respond(200, content);
    }
    conn.Write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
               std::to_string(content.size()) + "\r\n\r\n" + content.substr(0, content.size() / 2));
    ++halvesSent;
    conn.HoldOpen(30s);
    conn.CloseAfter();
  });

  TempDir dir;
  const std::string modDir = dir.path() + "/game/TarnquillD2";
  const std::string target = modDir + "/data/x.mpq";
  const std::string temp = StagedFile(target, Digest(content)).path();
  Write(target, "old copy");

  Helper downloader({"sync", modDir, "data/x.mpq", server.Url("/x.mpq"), Digest(content)});
  // Kill it once half the body has been written to the temporary file.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((halvesSent == 0 || !std::filesystem::exists(temp) ||
          std::filesystem::file_size(temp) < content.size() / 2) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(std::filesystem::file_size(temp), content.size() / 2);
  ASSERT_FALSE(downloader.Kill()) << "the download ended by itself, status " << downloader.status();

  EXPECT_EQ(ReadWhole(target), "old copy");
  EXPECT_EQ(ReadWhole(temp),
            content.substr(0, content.size() / 2));  // Nobody was left to remove it.

  stall = false;
  const Manifest release{
      "2.0", "", {}, {{"data/x.mpq", server.Url("/x.mpq"), Digest(content), std::nullopt}}};
  auto ctx = CancelContext::WithTimeout(30s);
  auto summary = SyncFiles(ctx, nullptr, modDir, &release, nullptr);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Updated, std::vector<std::string>{"data/x.mpq"});
  EXPECT_EQ(ReadWhole(target), content);
  EXPECT_FALSE(std::filesystem::exists(temp));
  // The next run continued from the kept half instead of starting again.
  EXPECT_EQ(rangeAsked, "bytes=" + std::to_string(content.size() / 2) + "-");
  EXPECT_FALSE(std::filesystem::exists(StagedFile(target, Digest(content)).metaPath()));
}

}  // namespace
}  // namespace tq
