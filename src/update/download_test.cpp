/*
 * Runs downloads end to end against a small HTTP server in the test process and checks four things
 * after each: the installed file, the returned error, the names left in the folder and the
 * progress events. The request path picks how the server behaves, from a clean answer to cut,
 * stalled, endless or redirected ones, and the fixture passes that path to downloadAndVerify as
 * the file's address. Handlers run apart from the test body, so the recorded request is shared
 * under a mutex. The last two tests build their own server, one for TLS and one for a patch whose
 * old copy changes midway.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/compressed_forms.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"
#include "update/staged_file.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

/// A body long enough for its writing to move to a thread of its own.
const std::string& LargeBody() {
  // Built once, on first use. Both the test body and the server's handler call this, and the
  // language makes the first initialization of a function's static safe between threads;
  // afterwards the string is only read.
  static const std::string body = PatternBytes(3 * 1024 * 1024);
  return body;
}
/// Where the large body is cut off: not at a boundary of anything.
constexpr size_t kLargeBodyCut = 2 * 1024 * 1024 + 4321;

/// The size of a kept part; 0 while there is none.
size_t KeptBytes(const std::string& path) {
  // The overload with an error code is needed because the file is polled before the download has
  // created it, and the other overload would throw there. On failure the returned size is the
  // largest value of its type, so `ec` has to be looked at first.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// Gives each test a fresh folder, server and client. A test calls Download with a server path, or
// DownloadFile with an entry of its own, then looks at `target_`, `events_` and the folder's
// entries. Events add up over the calls of one test, so a loop that checks them per case clears
// them first.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) {
          {
            // Held only for the copy. Handle can sleep or hold a connection open for seconds, and
            // a test that wants `lastRequest_` would wait all that time if the lock covered it as
            // well.
            std::lock_guard lock(mu_);
            lastRequest_ = req;
          }
          Handle(req, conn);
        }) {}

  // Chooses the answer by exact path, after the "/status/" prefix, whose 8 characters are cut off
  // to leave the number: "/status/404" answers 404. Bodies come from the start of `content_`, so a
  // test gets the expected digest from the same substring that the branch sends.
  virtual void Handle(const ServerRequest& req, ServerConn& conn) {
    const std::string& t = req.target;
    if (t.starts_with("/status/")) return conn.Respond(std::stoi(t.substr(8)), "not here");
    if (t == "/unsized") return conn.Respond(200, content_, {}, /*declareLength=*/false);
    if (t == "/empty") return conn.Respond(200, "");
    if (t == "/endless") {  // No length, and no end until the client goes away.
      conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      // Each round sends 16384 bytes until a write fails, so this handler ends only when the
      // client drops the connection. A client that kept reading past its bound would keep the
      // loop, and the test, going.
      while (conn.Write(content_.substr(0, 16384))) {
      }
      return conn.CloseAfter();
    }
    if (t == "/tebibyte") {  // Declares far more than it will ever send.
      // The declared length is 2^40 bytes while 300000 follow. A test that passes here shows the
      // refusal came from the header, before the body was counted.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n" + content_);
      return conn.CloseAfter();
    }
    if (t == "/moved") return conn.Respond(301, "", {{"Location", "/file"}});
    // Leads from http to a file address, so the scheme has to be checked again on the redirect's
    // destination and not only on the address first asked for.
    if (t == "/to-file") return conn.Respond(302, "", {{"Location", "file:///etc/passwd"}});
    if (t == "/halves") {  // 200 bytes in two halves, apart in time.
      // The 200 ms pause is longer than the 100 ms event interval. The halves therefore arrive as
      // separate pieces and both are reported.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + content_.substr(0, 100));
      std::this_thread::sleep_for(200ms);
      conn.Write(content_.substr(100, 100));
      return;
    }
    if (t == "/trickle") {  // 40 pieces, 20 ms apart.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
      for (int i = 0; i < 40; ++i) {
        conn.Write(content_.substr(static_cast<size_t>(i) * 1000, 1000));
        std::this_thread::sleep_for(20ms);
      }
      return;
    }
    if (t == "/large-cut" || t == "/large-stall") {
      // The quoted ETag is a strong validator, which is what lets the cut-off part be kept for a
      // later run. The headers promise 3145728 bytes and 2101473 are sent.
      conn.Write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                 std::to_string(LargeBody().size()) + "\r\n\r\n" +
                 LargeBody().substr(0, kLargeBodyCut));
      if (t == "/large-stall") conn.HoldOpen(10s);
      return conn.CloseAfter();
    }
    if (t == "/short" || t == "/reset" || t == "/stall") {
      // Half the declared body, 150000 of 300000 bytes, and no ETag or Last-Modified. Without a
      // validator nothing may be kept, and the tests on these paths rely on that when they expect
      // no leftover file.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) +
                 "\r\n\r\n" + content_.substr(0, content_.size() / 2));
      // Gives the client time to take in the headers and the first half. A reset can discard data
      // the receiver has not read yet, and the error would then come from the request instead of
      // from reading the body, which the tests tell apart by the message's prefix.
      std::this_thread::sleep_for(50ms);
      if (t == "/reset") return conn.Reset();
      // Ten seconds is far beyond the 400 ms deadline and the 300 ms cancel used with this path,
      // so it is those that end the download and not the server's close.
      if (t == "/stall") conn.HoldOpen(10s);
      return conn.CloseAfter();
    }
    // Every path without a branch above ends here, "/file" among them, which is also where
    // "/moved" leads.
    conn.Respond(200, content_);
  }

  // An absent `size` means the manifest lists none, which differs from a listed 0: the first is
  // bounded by kUnlistedSizeLimit, the second allows no bytes at all.
  Status Download(const std::string& path, const std::string& expected, int64_t index = 0,
                  int64_t count = 1, std::optional<int64_t> size = std::nullopt,
                  const CancelContext* ctx = nullptr) {
    // The entry's own digest is filled with a word that is no digest. What the content must match
    // is `expected`, passed separately, so a download that compared with the entry instead would
    // fail these tests.
    ManifestFile file{"mods/x.dll", server_.Url(path), "ignored", size};
    return DownloadFile(file, expected, index, count, ctx);
  }
  Status DownloadFile(const ManifestFile& file, const std::string& expected, int64_t index = 0,
                      int64_t count = 1, const CancelContext* ctx = nullptr) {
    return downloadAndVerify(ctx ? *ctx : ctx_, *client_, target_, expected, index, count, file,
                             [this](ProgressEvent e) { events_.push_back(std::move(e)); });
  }

  // The order of these members matters. `modDir_` and `target_` are built from the ones before
  // them, and `server_` comes after `content_`, `mu_` and `lastRequest_`, which its handler uses,
  // so it is created after them and destroyed before them.
  TempDir dir_;
  std::string modDir_ = dir_.path() + "/TarnquillD2";
  std::string target_ = modDir_ + "/mods/x.dll";
  std::string content_ = PatternBytes(300000);
  std::vector<ProgressEvent> events_;
  std::mutex mu_;
  ServerRequest lastRequest_;
  RawHttpServer server_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx_;
};

TEST_F(DownloadTest, InstallsVerifiedContentWithOrWithoutADeclaredLength) {
  struct Case {
    const char* path;
    std::optional<int64_t> manifestSize;
    int64_t expectedTotal;
  } cases[] = {
      {"/file", 400000, 300000},         // The declared length wins over the manifest's size.
      {"/unsized", 400000, 400000},      // Without one, the manifest's size is the total.
      {"/unsized", std::nullopt, 0},     // With neither, every event shows 0 percent.
      {"/moved", std::nullopt, 300000},  // A redirect is followed.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::to_string(c.manifestSize.value_or(-1)));
    events_.clear();
    // Without this, the file installed by the case before, which has the same content, would
    // satisfy the checks even if this case installed nothing.
    std::filesystem::remove(target_);
    // As file 2 of 3 its events run from (200 + 0) / 3 = 66 to (200 + 100) / 3 = 100 percent,
    // which gives the bounds checked below.
    ASSERT_TRUE(Download(c.path, Digest(content_), 2, 3, c.manifestSize));
    EXPECT_TRUE(ReadWhole(target_) == content_);
    // The exact list shows that neither the staged file nor its meta file outlives a successful
    // install.
    EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
    if (test::HasPermissionBits()) {
      // A data file like any other: readable by all, written by its owner, run by none.
      using std::filesystem::perms;
      const perms mode = std::filesystem::status(target_).permissions();
      EXPECT_EQ(mode & (perms::owner_exec | perms::group_exec | perms::others_exec), perms::none);
      EXPECT_EQ(mode & (perms::owner_read | perms::owner_write),
                perms::owner_read | perms::owner_write);
    }

    ASSERT_FALSE(events_.empty());
    for (const auto& e : events_) {
      EXPECT_EQ(e.Stage, "downloading");
      EXPECT_EQ(e.File, "mods/x.dll");
      EXPECT_EQ(e.Total, c.expectedTotal);
      EXPECT_GE(e.Percent, 66);
      EXPECT_LE(e.Percent, 100);
      if (c.expectedTotal == 0) {
        EXPECT_EQ(e.Percent, 66);
        EXPECT_EQ(e.Message, "Downloading mods/x.dll (0%)...");
      }
    }
    if (c.expectedTotal == 300000) {
      // The end arrives with the last bytes, so the last event shows the whole file.
      EXPECT_EQ(events_.back().Downloaded, 300000);
      EXPECT_EQ(events_.back().Percent, 100);
      EXPECT_EQ(events_.back().Message, "Downloading mods/x.dll (100%)...");
    }
    // The body ends at 300000 of 400000 bytes, 75 percent of the file, so the run's figure stops
    // at (200 + 75) / 3 = 91, the same as 66 + 75 / 3. The total is the listed size, not what
    // arrived.
    if (c.expectedTotal == 400000) {
      // 300000 of the listed 400000 bytes at most.
      for (const auto& e : events_) EXPECT_LE(e.Percent, 66 + 75 / 3);
    }
  }
  // The last case was "/moved", so the request recorded here is the second one, for "/file": the
  // headers are checked as they were sent after a redirect.
  std::lock_guard lock(mu_);
  EXPECT_EQ(lastRequest_.Header("User-Agent"), "DIRereziza/0.1.0");
  EXPECT_FALSE(lastRequest_.HasHeader("Cache-Control"));
}

TEST_F(DownloadTest, PercentagesPlaceTheFileInTheRun) {
  // The file is number 1 of 4, counted from 0. Half of it gives (100 + 50) / 4 = 37 in whole
  // numbers, and all of it (100 + 100) / 4 = 50. The message carries the file's own percentage,
  // the event's Percent the run's.
  ASSERT_TRUE(Download("/halves", Digest(content_.substr(0, 200)), 1, 4));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], (ProgressEvent{"downloading", "mods/x.dll", 100, 200, 37,
                                       "Downloading mods/x.dll (50%)..."}));
  EXPECT_EQ(events_[1], (ProgressEvent{"downloading", "mods/x.dll", 200, 200, 50,
                                       "Downloading mods/x.dll (100%)..."}));
}

TEST_F(DownloadTest, ThrottlesEventsToOnePerHundredMilliseconds) {
  // Taken before the call, so the measured time covers the whole download and the bound on the
  // events grows with it. A slow machine gets more events but also a higher bound: 850 ms allows
  // 850 / 100 + 2 = 10.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Download("/trickle", Digest(content_.substr(0, 40000))));
  auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front().Downloaded, 1000) << "the first piece always reports";
  EXPECT_EQ(events_.back().Downloaded, 40000) << "the piece that ends the body always reports";
  // The first, the last, and at most one per 100 ms in between.
  EXPECT_LE(static_cast<int64_t>(events_.size()), elapsedMs.count() / 100 + 2);
  for (size_t i = 1; i < events_.size(); ++i)
    EXPECT_GT(events_[i].Downloaded, events_[i - 1].Downloaded);
}

TEST_F(DownloadTest, RefusesErrorStatusesBeforeCreatingAnyFile) {
  for (int status : {404, 500, 304}) {
    SCOPED_TRACE(status);
    auto result = Download("/status/" + std::to_string(status), Digest(content_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "downloading mods/x.dll: HTTP " + std::to_string(status));
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpStatus);
    EXPECT_TRUE(Entries(modDir_ + "/mods").empty());
  }
  EXPECT_TRUE(events_.empty());
}

// The whole body arrives and is hashed before the mismatch is known, so this covers the step
// between staging and moving into place: the old copy must still be there and the staged file
// gone.
TEST_F(DownloadTest, WrongContentLeavesTheOldFileAndNoTemporaryFile) {
  std::filesystem::create_directories(modDir_ + "/mods");
  Write(target_, "old copy");
  const std::string expected = Digest("something else");
  auto result = Download("/file", expected);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "SHA-256 mismatch for mods/x.dll: expected " + expected + ", got " + Digest(content_));
  EXPECT_EQ(result.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(ReadWhole(target_), "old copy");
  EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
}

TEST_F(DownloadTest, EmptyBodyInstallsOnlyWhenEmptyIsExpected) {
  auto wrong = Download("/empty", Digest("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "SHA-256 mismatch for mods/x.dll: expected " + Digest("x") + ", got " + Digest(""));
  EXPECT_FALSE(std::filesystem::exists(target_));

  ASSERT_TRUE(Download("/empty", Digest("")));
  EXPECT_TRUE(std::filesystem::exists(target_));
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
  // Events are sent for pieces of the body, and an empty one has no pieces, so even the successful
  // install reports nothing.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
}

// Three leftovers at once: a read-only target, a part under the right digest without a meta file,
// and a part of another digest with a complete meta file. No size is listed, which counts as
// large, so the folder is searched for stale parts.
TEST_F(DownloadTest, ReplacesAReadOnlyTargetAndAStaleTemporaryFile) {
  std::filesystem::create_directories(modDir_ + "/mods");
  Write(target_, "read-only old copy");
  ASSERT_TRUE(test::MakeReadOnly(target_));
  // A part kept without a validator cannot be continued: it is replaced.
  const std::string temp = StagedFile(target_, Digest(content_)).path();
  // The 500000 bytes exceed the new 300000, so a staged file that was written over without being
  // emptied first would keep a tail and fail the digest.
  Write(temp, PatternBytes(500000));  // Longer than the new content.
  // One of another digest is stale, whatever its meta file says.
  const std::string stale = StagedFile(target_, Digest("older release")).path();
  Write(stale, "part of an older release");
  Write(StagedFile(target_, Digest("older release")).metaPath(),
        "tq-download 1\ntarget x.dll\nurl " + server_.Url("/file") + "\nvalidator \"v0\"\n");
  ASSERT_TRUE(Download("/file", Digest(content_)));
  EXPECT_TRUE(ReadWhole(target_) == content_);
  EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
  // A continued download would have asked for a range. Its absence shows the part without a
  // validator was dropped and the file fetched from its first byte.
  EXPECT_FALSE(lastRequest_.HasHeader("Range"));
}

// A listed size is exact, 0 included; without one, the limit for such files bounds it.
TEST_F(DownloadTest, TheListedSizeBoundsTheBody) {
  std::filesystem::create_directories(modDir_ + "/mods");
  Write(target_, "old copy");
  const std::string limit = std::to_string(kUnlistedSizeLimit);
  struct Case {
    const char* path;
    std::optional<int64_t> size;
    std::string error;
  } cases[] = {
      {"/file", 1000,
       "downloading mods/x.dll: declared length 300000 exceeds the listed size of 1000 bytes"},
      {"/unsized", 1000, "reading mods/x.dll: body exceeds the listed size of 1000 bytes"},
      {"/endless", 1000, "reading mods/x.dll: body exceeds the listed size of 1000 bytes"},
      {"/file", 0,
       "downloading mods/x.dll: declared length 300000 exceeds the listed size of 0 bytes"},
      {"/unsized", 0, "reading mods/x.dll: body exceeds the listed size of 0 bytes"},
      {"/endless", 0, "reading mods/x.dll: body exceeds the listed size of 0 bytes"},
      {"/tebibyte", 1000,
       "downloading mods/x.dll: declared length 1099511627776 exceeds the listed size of 1000 "
       "bytes"},
      {"/tebibyte", std::nullopt,
       "downloading mods/x.dll: declared length 1099511627776 exceeds the limit of " + limit +
           " bytes for a file without a size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size.value_or(-1)));
    events_.clear();
    // The expected digest is that of the first 1000 bytes on purpose. A download that merely
    // stopped at the bound would hold exactly that content for the cases of 1000 bytes and install
    // it, so only a real refusal passes.
    auto result = Download(c.path, Digest(content_.substr(0, 1000)), 0, 1, c.size);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().kind(), ErrorKind::Integrity);
    EXPECT_EQ(ReadWhole(target_), "old copy");
    // Nothing is kept to continue: a body past its bound is no part of the file.
    EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
    if (c.error.starts_with("downloading")) {
      EXPECT_TRUE(events_.empty()) << "no body was read";
    }
    // The piece that crosses the bound must not be reported either: "/endless" sends 16384 bytes
    // at a time, yet no event may show more than the listed 1000.
    for (const auto& e : events_) EXPECT_LE(e.Downloaded, c.size.value_or(0));
  }
  // An empty file listed with its size installs.
  ASSERT_TRUE(Download("/empty", Digest(""), 0, 1, 0));
  EXPECT_EQ(ReadWhole(target_), "");
}

TEST_F(DownloadTest, BrokenBodiesFailWhileReading) {
  std::filesystem::create_directories(modDir_ + "/mods");
  Write(target_, "old copy");
  // One connection closes early and the other is reset, both after 150000 of the declared 300000
  // bytes. The shortfall against the declared length is what makes the orderly close an error.
  for (const char* path : {"/short", "/reset"}) {
    SCOPED_TRACE(path);
    auto result = Download(path, Digest(content_));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("reading mods/x.dll: "))
        << result.error().message();
    EXPECT_EQ(ReadWhole(target_), "old copy");
    EXPECT_EQ(Entries(modDir_ + "/mods"), std::vector<std::string>{"x.dll"});
  }
}

TEST_F(DownloadTest, ABodyThatKeepsMovingOutlastsTheClientsLimit) {
  // The trickle takes about 800 ms; the limit covers only the wait for the headers.
  client_ = NewHttpClient({.timeout = 300ms, .caFile = {}});
  ASSERT_TRUE(Download("/trickle", Digest(content_.substr(0, 40000))));
  EXPECT_TRUE(ReadWhole(target_) == content_.substr(0, 40000));
}

TEST_F(DownloadTest, DeadlineOrCancelEndsAStalledBody) {
  auto timed = CancelContext::WithTimeout(400ms);
  auto result = Download("/stall", Digest(content_), 0, 1, std::nullopt, &timed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading mods/x.dll: context deadline exceeded");
  EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
  EXPECT_FALSE(std::filesystem::exists(StagedFile(target_, Digest(content_)).path()));

  CancelContext canceled;
  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    canceled.Cancel();
  });
  result = Download("/stall", Digest(content_), 0, 1, std::nullopt, &canceled);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process.
  canceler.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading mods/x.dll: context canceled");
  EXPECT_EQ(result.error().kind(), ErrorKind::Canceled);
  EXPECT_TRUE(Entries(modDir_ + "/mods").empty());
}

TEST_F(DownloadTest, ACutOffLargeBodyKeepsExactlyTheBytesThatArrived) {
  const std::string temp = StagedFile(target_, Digest(LargeBody())).path();
  struct Case {
    const char* path;
    bool cancel;
    std::string error;
  } cases[] = {
      {"/large-cut", false, "reading mods/x.dll: "},
      {"/large-stall", true, "reading mods/x.dll: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The canceler below waits for the part to reach its full cut length. A part left by the case
    // before already has that length, and the cancel would then come before this case had received
    // its bytes.
    std::filesystem::remove_all(modDir_);
    CancelContext ctx;
    std::thread canceler([&] {
      if (!c.cancel) return;
      // Once all that the server sent is in the file: a load that slows the transfer
      // down must not change what the test expects.
      for (int i = 0; i < 1000 && KeptBytes(temp) < kLargeBodyCut; ++i)
        std::this_thread::sleep_for(10ms);
      ctx.Cancel();
    });
    // No size is listed, which counts as large enough to keep. Together with the server's ETag,
    // that makes both the cut and the cancel leave the part and its meta file behind.
    auto result = Download(c.path, Digest(LargeBody()), 0, 1, std::nullopt, &ctx);
    canceler.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_FALSE(std::filesystem::exists(target_));
    // Compares the content and not only the length, because a later run appends to this part: a
    // missing, repeated or half-written piece would spoil the finished file.
    EXPECT_TRUE(ReadWhole(temp) == LargeBody().substr(0, kLargeBodyCut));
    EXPECT_TRUE(std::filesystem::exists(StagedFile(target_, Digest(LargeBody())).metaPath()));
  }
}

// Only the start of each message is compared. The first three fail in the request and carry the
// "downloading" prefix; the last is no absolute address, and its parse error comes through without
// that prefix.
TEST_F(DownloadTest, RequestFailuresAreWrappedAndBadAddressesPassedOn) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"file:///etc/passwd",
       R"(downloading mods/x.dll: Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1/x.dll",
       R"(downloading mods/x.dll: Get "ftp://127.0.0.1/x.dll": unsupported protocol scheme "ftp")"},
      {server_.Url("/to-file"),
       R"(downloading mods/x.dll: Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"mods/x.dll", R"(parse "mods/x.dll": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result =
        DownloadFile(ManifestFile{"mods/x.dll", c.url, "", std::nullopt}, Digest(content_));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST(DownloadTls, FetchesOverHttpsFromATrustedServer) {
  if (!test::TlsTestingAvailable())
    GTEST_SKIP() << "no TLS test server in this build (it needs OpenSSL)";
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  const std::string content = PatternBytes(1 << 20);
  test::TlsFileServer server(certs, "/x.dll", content);
  // The client is given the test's own authority file, since no system store would know the
  // certificate made a moment ago.
  auto client = NewHttpClient({.timeout = 30s, .caFile = certs.caFile});
  CancelContext ctx;
  // The "mod" folder does not exist yet; the download has to make it.
  const std::string target = dir.path() + "/mod/x.dll";
  int events = 0;
  auto result = downloadAndVerify(ctx, *client, target, Digest(content), 0, 1,
                                  ManifestFile{"x.dll", server.Url(), "", std::nullopt},
                                  [&](ProgressEvent) { ++events; });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(ReadWhole(target) == content);
  EXPECT_GE(events, 1);
}

TEST(PatchDownload, AnOldCopyShrunkUnderThePatchMakesItFallBackToTheWholeFile) {
  TempDir dir;
  const std::string old = PatternBytes(2 << 20);
  std::string wanted = old;
  // Replaces 4096 bytes in the middle with as many others, so both versions are 2 MiB long and
  // differ in one place only.
  wanted.replace(1 << 20, 4096, std::string(4096, 'n'));
  std::string patch;
  // Compresses the new content with the old copy as a prefix, so the patch refers to bytes of that
  // copy and can be undone only while they are readable. The window is computed from both sizes
  // because it has to reach back into the prefix.
  ASSERT_TRUE(ZstdCompressStream(wanted,
                                 {.level = 3,
                                  .windowLog = PatchWindowLog(static_cast<int64_t>(old.size()),
                                                              static_cast<int64_t>(wanted.size())),
                                  .prefix = old},
                                 [&](std::span<const char> piece) -> Status {
                                   patch.append(piece.data(), piece.size());
                                   return {};
                                 }));
  const std::string target = dir.path() + "/mod/data.bin";
  std::filesystem::create_directories(dir.path() + "/mod");
  std::ofstream(target, std::ios::binary) << old;

  std::mutex mu;
  std::vector<std::string> asked;
  std::error_code cut;
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    {
      std::lock_guard lock(mu);
      asked.push_back(req.target);
    }
    if (req.target == "/data.bin.patch") {
      // The copy is mapped by now: a sync client writing the folder cuts it short.
      std::filesystem::resize_file(target, 0, cut);
      // The patch itself arrives complete and matches its listed size and digest, so a failure on
      // this way can only come from the old copy.
      return conn.Respond(200, patch);
    }
    conn.Respond(200, wanted);
  });
  ManifestFile file{"data.bin", server.Url("/data.bin"), Digest(wanted),
                    static_cast<int64_t>(wanted.size())};
  // `From` is the digest of the copy at the target, which is what makes the patch apply here. It
  // is still true when the download looks, since the file is cut only once the patch is requested.
  file.Patches = {{.From = Digest(old),
                   .URL = server.Url("/data.bin.patch"),
                   .Size = static_cast<int64_t>(patch.size()),
                   .SHA256 = Digest(patch)}};
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx;
  const Status done =
      downloadAndVerify(ctx, *client, target, Digest(wanted), 0, 1, file, [](ProgressEvent) {});
  // Losing the old copy midway must cost only the patch: the call still succeeds, by the next way
  // that works.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(ReadWhole(target) == wanted);
#ifdef _WIN32
  // Windows refuses to shrink the mapped copy, and the patch goes on over it.
  EXPECT_TRUE(cut);
  EXPECT_EQ(asked, std::vector<std::string>{"/data.bin.patch"});
#else
  EXPECT_FALSE(cut) << cut.message();
  // The exact list also fixes the order, the patch first and the whole file once after it. The
  // entry offers no chunks or compressed form, so no other request may stand between them.
  EXPECT_EQ(asked, (std::vector<std::string>{"/data.bin.patch", "/data.bin"}));
#endif
}

}  // namespace
}  // namespace tq
