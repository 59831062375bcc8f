// A launcher killed outright (SIGKILL, no clean-up of any kind) while it saves the
// settings or downloads a file: what it leaves must read back whole, and the next
// run must finish the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/json.h"
#include "launcher/config.h"
#include "platform/sha256.h"
#include "platform/testing/test_server.h"
#include "tests/crash_records.h"
#include "tests/file_contents.h"
#include "tests/temp_dir.h"
#include "update/download.h"
#include "update/sync.h"

extern char** environ;

namespace tq {
namespace {

using namespace std::chrono_literals;

/// The crash helper, started with `args`; killed with SIGKILL and reaped by Kill().
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    args.insert(args.begin(), TQ_CRASH_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Helper() { Kill(); }
  Helper(const Helper&) = delete;

  bool started() const { return pid_ > 0; }
  /// True when the helper had already ended on its own (and so was not killed).
  bool Kill() {
    if (pid_ <= 0) return false;
    const bool ended = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
    return ended;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

TEST(CrashSafety, SettingsKilledMidSaveReadBackAsTheOldOrTheNewRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/TarnquillD2/launcher-config.json";
  const Config records[] = {CrashTestRecord(0), CrashTestRecord(1)};
  ASSERT_TRUE(SaveConfig(path, records[0]));

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(1, 40);
  int seen[2] = {0, 0};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Helper saver({"save", path});
    ASSERT_TRUE(saver.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_FALSE(saver.Kill()) << "the saver stopped by itself, status " << saver.status();

    auto [loaded, error] = LoadConfig(path);
    ASSERT_FALSE(error) << error->message();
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
  testing::RawHttpServer server([&](const testing::ServerRequest&, testing::ServerConn& conn) {
    if (!stall) return conn.Respond(200, content);
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
               content.substr(0, content.size() / 2));
    ++halvesSent;
    conn.HoldOpen(30s);
    conn.CloseAfter();
  });

  TempDir dir;
  const std::string modDir = dir.path() + "/game/TarnquillD2";
  const std::string target = modDir + "/data/x.mpq";
  const std::string temp = TemporaryDownloadPath(target, Digest(content));
  Write(target, "old copy");

  Helper downloader({"sync", modDir, "data/x.mpq", server.Url("/x.mpq"), Digest(content)});
  ASSERT_TRUE(downloader.started());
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
  const Manifest release{"2.0", "", {}, {{"data/x.mpq", server.Url("/x.mpq"), Digest(content), 0}}};
  auto ctx = CancelContext::WithTimeout(30s);
  auto summary = SyncFiles(ctx, nullptr, modDir, &release, nullptr);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Updated, std::vector<std::string>{"data/x.mpq"});
  EXPECT_EQ(ReadWhole(target), content);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
}  // namespace tq
