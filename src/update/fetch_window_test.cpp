// A synchronisation run that fetches several files at once against one that fetches
// one after another: the same events, in the same order, the same installs, and the
// same end at the first failure.
#include "update/fetch_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/file_contents.h"
#ifndef _WIN32
#include "tests/support/nginx_server.h"
#endif
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"
#include "update/limits.h"
#include "update/staged_file.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

/// The files of a release on a loopback server that takes its time over each answer,
/// so that the transfers of a window overlap, and counts how many overlap.
std::vector<ProgressEvent> WithoutBytesDone(std::vector<ProgressEvent> events) {
  for (ProgressEvent& e : events) e.BytesDone = 0;
  return events;
}

class FetchWindowTest : public ::testing::Test {
 protected:
  FetchWindowTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) { Serve(req, conn); }) {}

  void Serve(const ServerRequest& req, ServerConn& conn) {
    std::function<void(const ServerRequest&, ServerConn&)> special;
    std::string body;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.target + (req.HasHeader("Range") ? " " + req.Header("Range") : ""));
      if (auto at = special_.find(req.target); at != special_.end()) special = at->second;
      auto file = files_.find(req.target);
      if (file != files_.end()) body = file->second;
      if (++inFlight_ > mostInFlight_) mostInFlight_ = inFlight_;
    }
    if (special) {
      special(req, conn);
    } else if (body.empty() && !files_.contains(req.target)) {
      conn.Respond(404, "no");
    } else {
      std::this_thread::sleep_for(delay_);
      conn.Respond(200, body);
    }
    std::lock_guard lock(mu_);
    --inFlight_;
  }

  ManifestFile Serve(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    files_["/files/" + path] = content;
    return ManifestFile{path, server_.Url("/files/" + path), Digest(content),
                        static_cast<int64_t>(content.size())};
  }

  Result<UpdateSummary> Sync(const Manifest& manifest, int parallel, const CancelContext& ctx) {
    events_.clear();
    return SyncFiles(ctx, client_, modDir_, &manifest,
                     [&](ProgressEvent e) {
                       if (onEvent_) onEvent_(e);
                       events_.push_back(std::move(e));
                     },
                     {.parallel = parallel});
  }
  Result<UpdateSummary> Sync(const Manifest& manifest, int parallel) {
    return Sync(manifest, parallel, ctx_);
  }

  /// The staged files (parts and meta files) anywhere under the mod folder.
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(modDir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".tq-")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  int MostInFlight() {
    std::lock_guard lock(mu_);
    return std::exchange(mostInFlight_, 0);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/game/TarnquillD2";
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::function<void(const ServerRequest&, ServerConn&)>> special_;
  std::chrono::milliseconds delay_ = 30ms;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
  std::vector<std::string> requests_;
  std::vector<ProgressEvent> events_;
  std::function<void(const ProgressEvent&)> onEvent_;
  RawHttpServer server_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx_;
};

TEST_F(FetchWindowTest, EventsAndInstallsAreThoseOfOneFileAtATimeWithSeveralInFlight) {
  // Small files (one piece each, so one "downloading" event), some current, one listed
  // twice, two with one content in one folder (one staged file), one in the place of a
  // stale copy.
  Manifest manifest{"3.0", "", {}, {}};
  for (int i = 0; i < 10; ++i)
    manifest.Files.push_back(
        Serve("data/f" + std::to_string(i) + ".bin", "content " + std::to_string(i)));
  manifest.Files.insert(manifest.Files.begin() + 3, manifest.Files[1]);
  manifest.Files.push_back(Serve("data/copy.bin", "content 7"));
  manifest.Files.push_back(Serve("stale.dll", "new"));
  const auto prepare = [&] {
    std::filesystem::remove_all(dir_.path() + "/game");
    Write(modDir_ + "/data/f2.bin", "content 2");
    Write(modDir_ + "/data/f5.bin", "content 5");
    Write(modDir_ + "/stale.dll", "old");
  };
  // At each entry's turn, no file of an entry after it is in (but for the two that were
  // current already): files are installed in list order, those before it at its turn or
  // later, together (install_batch.h); at the end all of them are in.
  std::vector<std::string> outOfOrder;
  size_t turn = 0;
  onEvent_ = [&](const ProgressEvent& e) {
    if (e.Stage != "checking") return;
    const auto& files = manifest.Files;
    const auto listedBefore = files.begin() + static_cast<std::ptrdiff_t>(turn++);
    for (const ManifestFile& file : files) {
      const bool allowed =
          file.Path == "data/f2.bin" || file.Path == "data/f5.bin" ||
          std::any_of(files.begin(), listedBefore,
                      [&](const ManifestFile& earlier) { return earlier.Path == file.Path; });
      const bool in = ReadWhole(modDir_ + "/" + file.Path) == files_["/files/" + file.Path];
      if (in && !allowed) outOfOrder.push_back(e.File + ": " + file.Path + " is in");
    }
  };
  const auto allIn = [&] {
    return std::all_of(manifest.Files.begin(), manifest.Files.end(), [&](const ManifestFile& f) {
      return ReadWhole(modDir_ + "/" + f.Path) == files_["/files/" + f.Path];
    });
  };

  prepare();
  turn = 0;
  auto one = Sync(manifest, 1);
  ASSERT_TRUE(one) << one.error().message();
  const std::vector<ProgressEvent> oneAtATime = events_;
  EXPECT_EQ(MostInFlight(), 1);
  EXPECT_EQ(outOfOrder, std::vector<std::string>{});
  EXPECT_TRUE(allIn());

  for (int parallel : {2, 4, 16}) {
    SCOPED_TRACE(parallel);
    prepare();
    turn = 0;
    auto several = Sync(manifest, parallel);
    ASSERT_TRUE(several) << several.error().message();
    EXPECT_EQ(*several, *one);
    // The run's bytes done count the files fetched ahead as they arrive, so they run
    // ahead of one file at a time and meet it at the end; nothing else differs.
    ASSERT_EQ(events_.size(), oneAtATime.size());
    for (size_t i = 0; i < events_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(events_[i].BytesDone, oneAtATime[i].BytesDone);
      if (i > 0) {
        EXPECT_GE(events_[i].BytesDone, events_[i - 1].BytesDone);
      }
    }
    EXPECT_EQ(events_.back().BytesDone, oneAtATime.back().BytesDone);
    EXPECT_EQ(WithoutBytesDone(events_), WithoutBytesDone(oneAtATime));
    EXPECT_EQ(outOfOrder, std::vector<std::string>{});
    EXPECT_TRUE(allIn());
    const int most = MostInFlight();
    EXPECT_GE(most, 2);
    EXPECT_LE(most, parallel);
    for (const ManifestFile& file : manifest.Files)
      EXPECT_EQ(ReadWhole(modDir_ + "/" + file.Path), files_["/files/" + file.Path]) << file.Path;
    EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
  }
}

TEST_F(FetchWindowTest, NeverMoreAtOnceThanTheCapAndLargeFilesWithinTheBudget) {
  Manifest small{"1.0", "", {}, {}};
  for (int i = 0; i < 48; ++i)
    small.Files.push_back(Serve("data/s" + std::to_string(i) + ".bin", PatternBytes(2000 + i)));
  // By default, far more than four small files at once, and never more than the cap:
  // neither requests at once nor connections to the host.
  CancelContext ctx;
  auto summary = SyncFiles(ctx, client_, modDir_, &small, ProgressSink(), {});
  ASSERT_TRUE(summary) << summary.error().message();
  const int most = MostInFlight();
  EXPECT_GE(most, 8);
  EXPECT_LE(most, kMostParallelDownloads);
  EXPECT_LE(server_.connections(), kMostParallelDownloads);

  // Large files share the budget of bytes in flight: two of 300 kB fit in 700 kB, three
  // do not until a part of the first two has arrived (arrived bytes leave the budget, so a
  // slow reader, such as a sanitizer build, sees a third start before the first ends); a
  // file larger than the budget goes alone.
  Manifest large{"2.0", "", {}, {}};
  for (int i = 0; i < 8; ++i)
    large.Files.push_back(Serve("data/l" + std::to_string(i) + ".bin", PatternBytes(300'000 + i)));
  large.Files.push_back(Serve("data/huge.bin", PatternBytes(800'000)));
  large.Files.push_back(Serve("data/after.bin", PatternBytes(300'000)));
  std::filesystem::remove_all(modDir_);
  summary = SyncFiles(ctx, client_, modDir_, &large, ProgressSink(), {.bytesInFlight = 700'000});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_GE(MostInFlight(), 2);
  EXPECT_LE(MostInFlight(), 3);
  for (const ManifestFile& file : large.Files)
    EXPECT_EQ(ReadWhole(modDir_ + "/" + file.Path), files_["/files/" + file.Path]) << file.Path;
}

TEST_F(FetchWindowTest, AFileFetchedAheadLeavesItsPlaceToTheFilesAfterIt) {
  // The first file's answer waits until the last file has been asked for (or gives up
  // after a while): with two places, the files between them, fetched and waiting for
  // their turn, must not hold the last one back.
  std::mutex mu;
  std::condition_variable asked;
  bool lastAsked = false;
  bool lastAskedFirst = false;
  special_["/files/slow.bin"] = [&](const ServerRequest&, ServerConn& conn) {
    {
      std::unique_lock lock(mu);
      lastAskedFirst = asked.wait_for(lock, 5s, [&] { return lastAsked; });
    }
    conn.Respond(200, "slow");
  };
  Manifest manifest{
      "2.0", "", {}, {{"slow.bin", server_.Url("/files/slow.bin"), Digest("slow"), 4}}};
  for (int i = 1; i <= 6; ++i)
    manifest.Files.push_back(
        Serve("f" + std::to_string(i) + ".bin", "content " + std::to_string(i)));
  special_["/files/f6.bin"] = [&](const ServerRequest&, ServerConn& conn) {
    {
      std::lock_guard lock(mu);
      lastAsked = true;
    }
    asked.notify_all();
    conn.Respond(200, "content 6");
  };

  auto summary = Sync(manifest, 2);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(lastAskedFirst);
  EXPECT_EQ(summary->Updated.size(), manifest.Files.size());
  EXPECT_LE(MostInFlight(), 2);
  std::vector<std::string> installs;
  for (const ProgressEvent& e : events_)
    if (e.Stage == "checking") installs.push_back(e.File);
  EXPECT_EQ(installs, (std::vector<std::string>{"slow.bin", "f1.bin", "f2.bin", "f3.bin", "f4.bin",
                                                "f5.bin", "f6.bin"}));
}

TEST_F(FetchWindowTest, TheFirstFailureEndsTheRunAndKeepsOnlyWhatAResumeUses) {
  // The failure comes late, once the files after it are under way or in.
  const std::string bigContent = PatternBytes(3 * 1024 * 1024);
  std::atomic<bool> fixed = false;
  special_["/files/b.dll"] = [&](const ServerRequest&, ServerConn& conn) {
    if (fixed) return conn.Respond(200, "bbb");
    std::this_thread::sleep_for(300ms);
    conn.Respond(404, "gone");
  };
  special_["/files/big.bin"] = [&](const ServerRequest& req, ServerConn& conn) {
    const std::string range = req.Header("Range");
    if (range.empty()) return conn.Respond(200, bigContent, {{"ETag", "\"v1\""}});
    const size_t from = std::stoul(range.substr(6));
    conn.Respond(206, bigContent.substr(from),
                 {{"ETag", "\"v1\""},
                  {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(bigContent.size() - 1) + "/" +
                                        std::to_string(bigContent.size())}});
  };
  const Manifest manifest{"2.0",
                          "",
                          {},
                          {Serve("a.dll", "aaa"),
                           {"b.dll", server_.Url("/files/b.dll"), Digest("bbb"), 3},
                           Serve("c.dll", "ccc"),
                           {"big.bin", server_.Url("/files/big.bin"), Digest(bigContent),
                            static_cast<int64_t>(bigContent.size())},
                           Serve("d.dll", "ddd")}};

  auto failed = Sync(manifest, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "downloading b.dll: HTTP 404");
  std::vector<std::string> stages;
  for (const ProgressEvent& e : events_) stages.push_back(e.Stage + " " + e.File);
  EXPECT_EQ(stages, (std::vector<std::string>{"checking a.dll", "downloading a.dll",
                                              "checking b.dll", "error b.dll"}));
  EXPECT_EQ(ReadWhole(modDir_ + "/a.dll"), "aaa");
  for (const char* later : {"b.dll", "c.dll", "big.bin", "d.dll"})
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/" + later)) << later;
  // Only the large file, whose host named a validator, keeps what it fetched.
  const StagedFile big(modDir_ + "/big.bin", Digest(bigContent));
  const std::string part = std::filesystem::path(big.path()).filename().string();
  const std::string meta = std::filesystem::path(big.metaPath()).filename().string();
  EXPECT_EQ(StagedFiles(), (std::vector<std::string>{meta, part}));  // In name order.
  const auto kept = std::filesystem::file_size(big.path());
  ASSERT_GT(kept, 0u);

  // The next run takes it up: nothing, or only the rest, is fetched again.
  fixed = true;
  Requests();
  auto done = Sync(manifest, 4);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Updated, (std::vector<std::string>{"b.dll", "c.dll", "big.bin", "d.dll"}));
  EXPECT_EQ(ReadWhole(modDir_ + "/big.bin"), bigContent);
  for (const std::string& request : Requests()) {
    if (request.starts_with("/files/big.bin")) {
      EXPECT_EQ(request, "/files/big.bin bytes=" + std::to_string(kept) + "-");
    }
  }
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
}

TEST_F(FetchWindowTest, CancellingMidWindowStopsEveryTransferAndInstallsNothingHalfWay) {
  // Every file after the first sends half its body, then nothing more.
  std::atomic<int> holding = 0;
  Manifest manifest{"2.0", "", {}, {Serve("f0.bin", PatternBytes(300'000))}};
  for (int i = 1; i < 6; ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    const std::string content = PatternBytes(300'000 + i);
    manifest.Files.push_back(Serve(path, content));
    special_["/files/" + path] = [content, &holding](const ServerRequest&, ServerConn& conn) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                 "\r\n\r\n" + content.substr(0, content.size() / 2));
      ++holding;
      conn.HoldOpen(60s);
      --holding;
      conn.CloseAfter();
    };
  }
  CancelContext stop;
  onEvent_ = [&](const ProgressEvent& e) {
    if (e.Stage == "downloading" && e.File == "f1.bin") stop.Cancel();
  };
  auto summary = Sync(manifest, 4, stop);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "reading f1.bin: context canceled");
  EXPECT_EQ(events_.back().Stage, "error");
  EXPECT_EQ(ReadWhole(modDir_ + "/f0.bin"), PatternBytes(300'000));
  for (int i = 1; i < 6; ++i)
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/f" + std::to_string(i) + ".bin")) << i;
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
  // Every held answer was let go by the client, not by the server's own limit. (Wine's
  // WinHTTP keeps the socket of a request closed half-way until its session goes.)
  if (test::RunningUnderWine()) return;
  for (int waited = 0; holding > 0 && waited < 200; ++waited) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(holding, 0);
}

#ifndef _WIN32  // Wine's WinHTTP speaks HTTP/1.1 only.
TEST(FetchWindowHttp2, TheFilesOfAWindowShareOneConnection) {
  if (!test::TlsTestingAvailable() || !test::NginxAvailable())
    GTEST_SKIP() << "needs OpenSSL and nginx for a TLS server that speaks HTTP/2";
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  test::NginxServer server(certs, dir.path() + "/www");
  Manifest manifest{"1.0", "", {}, {}};
  for (int i = 0; i < 12; ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    const std::string content = PatternBytes(10'000 + i);
    Write(dir.path() + "/www/" + path, content);
    manifest.Files.push_back({path, server.Url("/" + path), Digest(content), 10'000 + i});
  }
  const std::string modDir = dir.path() + "/TarnquillD2";
  CancelContext ctx;
  auto summary = SyncFiles(ctx, NewHttpClient({.timeout = 30s, .caFile = certs.caFile}), modDir,
                           &manifest, ProgressSink(), {.parallel = 4});
  ASSERT_TRUE(summary) << summary.error().message();
  for (const ManifestFile& file : manifest.Files)
    EXPECT_EQ(Digest(ReadWhole(modDir + "/" + file.Path)), file.SHA256) << file.Path;
  const auto log = server.Log(manifest.Files.size());
  ASSERT_EQ(log.size(), manifest.Files.size());
  for (const test::LoggedRequest& r : log) {
    EXPECT_EQ(r.protocol, "HTTP/2.0") << r.target;
    EXPECT_EQ(r.connection, log[0].connection) << r.target;
  }
}
#endif

}  // namespace
}  // namespace tq
