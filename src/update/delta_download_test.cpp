// Delta and resumed downloads through downloadAndVerify, against a loopback server
// that honours byte ranges (and, case by case, does not).
#include "update/delta_download.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "release/chunk_index.h"
#include "release/chunker.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"
#include "update/download.h"
#include "update/listed_size.h"
#include "update/staged_file.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::ServerConn;
using test::ServerRequest;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string IndexBytes(const std::string& content) {
  TempDir dir;
  Write(dir.path() + "/f", content);
  return EncodeChunkIndex(IndexFile(dir.path() + "/f").value());
}

/// How the server misbehaves.
enum class Fault {
  None,
  NoIndex,            // 404 for the index.
  CorruptIndex,       // A byte of the index flipped.
  StaleIndex,         // The index of another version.
  OtherSizeIndex,     // The index names the file's digest but another size.
  IgnoresRanges,      // 200 with the whole file.
  Refuses416,         // 416 for every range.
  WrongContentRange,  // 206 for bytes other than those asked for.
  CutRange,           // 206 whose body ends early (the connection closes).
  WrongBytes,         // 206 with the right range but other bytes.
  ChangesETag,        // Every 206 names another version of the file.
};

/// How the server answers a request for several ranges.
enum class SeveralRanges {
  AsParts,    // One multipart/byteranges body.
  FirstOnly,  // The first range alone.
  Whole,      // All of the file (200).
};

class DeltaDownloadTest : public ::testing::Test {
 protected:
  DeltaDownloadTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) { Handle(req, conn); }) {}

  void Handle(const ServerRequest& req, ServerConn& conn) {
    // The lock guards the record, never the socket: a client that leaves a body unread
    // must not keep the next connection from being served.
    std::unique_lock lock(mu_);
    requests_.push_back(req);
    if (req.target == "/new.chunks") {
      if (fault_ == Fault::NoIndex) {
        lock.unlock();
        return conn.Respond(404, "");
      }
      std::string index = fault_ == Fault::StaleIndex ? IndexBytes(old_) : IndexBytes(new_);
      if (fault_ == Fault::OtherSizeIndex) {
        // A whole index of a longer file, made to name the listed file's digest.
        ChunkIndex longer = DecodeChunkIndex(IndexBytes(new_ + old_)).value();
        longer.sha256 = DecodeChunkIndex(index).value().sha256;
        index = EncodeChunkIndex(longer);
      }
      if (fault_ == Fault::CorruptIndex) index[20] ^= 1;
      bodyBytes_ += index.size();
      lock.unlock();
      return conn.Respond(200, index);
    }
    std::string range = req.Header("Range");
    const std::string ifRange = req.Header("If-Range");
    const std::string etag =
        fault_ == Fault::ChangesETag ? "\"v" + std::to_string(requests_.size()) + "\"" : etag_;
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", etag}};
    int64_t first = 0, last = 0;
    const bool several = range.find(',') != std::string::npos;
    if (several && severalRanges_ != SeveralRanges::AsParts) {
      // A server that answers several ranges with the first one alone (or, below, with
      // all of the file).
      if (severalRanges_ == SeveralRanges::FirstOnly)
        range.resize(range.find(','));
      else
        range.clear();
    }
    const bool ranged = !range.empty() && ParseRange(range, first, last) &&
                        (ifRange.empty() || ifRange == etag) && fault_ != Fault::IgnoresRanges;
    if (!ranged) {
      bodyBytes_ += new_.size();
      if (cutWholeAt_ > 0) {
        const size_t cut = std::exchange(cutWholeAt_, 0);
        bodyBytes_ -= new_.size() - cut;
        lock.unlock();
        conn.Write("HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: " +
                   std::to_string(new_.size()) + "\r\n\r\n" + new_.substr(0, cut));
        return conn.CloseAfter();
      }
      lock.unlock();
      return conn.Respond(200, new_, headers);
    }
    if (fault_ == Fault::Refuses416) {
      lock.unlock();
      return conn.Respond(416, "");
    }
    if (several && severalRanges_ == SeveralRanges::AsParts) {
      ++multipartAnswers_;
      std::string body;
      for (std::string_view rest = std::string_view(range).substr(6); !rest.empty();) {
        const size_t comma = rest.find(',');
        ParseRange("bytes=" + std::string(rest.substr(0, comma)), first, last);
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        std::string part = new_.substr(first, last - first + 1);
        bodyBytes_ += part.size();
        if (fault_ == Fault::WrongBytes) part[part.size() / 2] ^= 1;
        const int64_t shown = fault_ == Fault::WrongContentRange ? first + 1 : first;
        body += "\r\n--PARTS\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                std::to_string(shown) + "-" + std::to_string(shown + last - first) + "/" +
                std::to_string(new_.size()) + "\r\n\r\n" + part;
      }
      body += "\r\n--PARTS--\r\n";
      lock.unlock();
      if (fault_ == Fault::CutRange) {
        conn.Write(
            "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
            "boundary=PARTS\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        return conn.CloseAfter();
      }
      headers.push_back({"Content-Type", "multipart/byteranges; boundary=PARTS"});
      return conn.Respond(206, body, headers);
    }
    std::string part = new_.substr(first, last - first + 1);
    bodyBytes_ += part.size();
    if (holdRanges_ && !several) {
      // Each range waits until another one is asked for too, or a while has passed.
      ++inFlight_;
      mostInFlight_ = std::max(mostInFlight_, inFlight_);
      held_.notify_all();
      held_.wait_for(lock, 2s, [this] { return mostInFlight_ >= 2; });
      --inFlight_;
    }
    if (fault_ == Fault::WrongBytes) part[part.size() / 2] ^= 1;
    const int64_t shown = fault_ == Fault::WrongContentRange ? first + 1 : first;
    headers.push_back({"Content-Range", "bytes " + std::to_string(shown) + "-" +
                                            std::to_string(shown + last - first) + "/" +
                                            std::to_string(new_.size())});
    lock.unlock();
    if (fault_ == Fault::CutRange) {
      conn.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: " + headers[1].second +
                 "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" +
                 part.substr(0, part.size() / 2));
      return conn.CloseAfter();
    }
    conn.Respond(206, part, headers);
  }

  // "bytes=A-B" or "bytes=A-", within the file.
  bool ParseRange(const std::string& range, int64_t& first, int64_t& last) const {
    if (!range.starts_with("bytes=")) return false;
    const size_t dash = range.find('-');
    first = std::stoll(range.substr(6, dash - 6));
    last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1))
                                   : static_cast<int64_t>(new_.size()) - 1;
    return first <= last && last < static_cast<int64_t>(new_.size());
  }

  /// Downloads the file the server holds, expecting `digest` (by default, its own).
  Status Run(std::optional<std::string> digest = std::nullopt) {
    const std::string expected = digest.value_or(Digest(new_));
    ManifestFile file{"data/big.mpq", server_.Url("/new"), expected,
                      static_cast<int64_t>(new_.size()), server_.Url("/new.chunks")};
    events_.clear();
    return downloadAndVerify(ctx_, *client_, target_, expected, 0, 1, file,
                             [this](ProgressEvent e) { events_.push_back(std::move(e)); });
  }

  /// Requests since the last call that asked for the whole file (no Range).
  int WholeRequests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.target == "/new" && !r.HasHeader("Range");
    return n;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    requests_.clear();
    bodyBytes_ = 0;
  }

  void ExpectInstalledAndClean() {
    EXPECT_TRUE(ReadWhole(target_) == new_);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(modDir_ + "/data"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"big.mpq"});
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/TarnquillD2";
  std::string target_ = modDir_ + "/data/big.mpq";
  std::string old_ = RandomBytes(2 * 1024 * 1024, 11);
  std::string new_;
  std::string etag_ = "\"v1\"";
  Fault fault_ = Fault::None;
  size_t cutWholeAt_ = 0;  // The next whole answer stops after this many bytes.
  std::mutex mu_;
  std::vector<ServerRequest> requests_;
  size_t bodyBytes_ = 0;
  SeveralRanges severalRanges_ = SeveralRanges::AsParts;
  int multipartAnswers_ = 0;
  bool holdRanges_ = false;
  int inFlight_ = 0;  // Range requests being answered.
  int mostInFlight_ = 0;
  std::condition_variable held_;
  std::vector<ProgressEvent> events_;
  test::RawHttpServer server_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx_;
};

TEST_F(DeltaDownloadTest, BuildsTheNewVersionFromTheOldCopyAndTheChangedRanges) {
  std::string changed = old_;
  for (size_t at : {size_t{300'000}, size_t{1'500'000}})
    for (size_t i = at; i < at + 5000; ++i) changed[i] ^= 0x33;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"changed in two places", changed},
      {"inserted into near the start",
       old_.substr(0, 5000) + RandomBytes(4096, 12) + old_.substr(5000)},
      {"shrunk", old_.substr(0, 700'000) + old_.substr(900'000)},
      {"grown at the end", old_ + RandomBytes(100'000, 13)},
      {"emptied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(target_, old_);
    new_ = c.content;
    Reset();
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
    EXPECT_EQ(WholeRequests(), 0);
    // The index and the chunks around each change; most of the file came from the old copy.
    EXPECT_LT(bodyBytes_, new_.size() / 3 + 100'000) << bodyBytes_;
    // Progress counts the new file's bytes, rising, up to all of them.
    if (!new_.empty()) {
      ASSERT_FALSE(events_.empty());
      for (size_t i = 1; i < events_.size(); ++i)
        EXPECT_GE(events_[i].Downloaded, events_[i - 1].Downloaded);
      EXPECT_EQ(events_.back().Downloaded, static_cast<int64_t>(new_.size()));
      EXPECT_EQ(events_.back().Total, static_cast<int64_t>(new_.size()));
      EXPECT_EQ(events_.back().Stage, "downloading");
    }
  }
}

TEST_F(DeltaDownloadTest, SeveralRangesGoInOneRequestOrAheadOfTheirTurn) {
  new_ = old_;
  for (size_t at = 100'000; at < old_.size(); at += 250'000) new_[at] ^= 0x5a;
  // A server that answers them as parts: the index and one request for all of them.
  Write(target_, old_);
  Reset();
  ASSERT_TRUE(Run()) << Run().error().message();
  ExpectInstalledAndClean();
  EXPECT_EQ(multipartAnswers_, 1);
  EXPECT_EQ(server_.requests(), 2);

  // One that does not: one range a request from then on, several under way at once,
  // never more than the four ahead and the one read.
  holdRanges_ = true;
  for (SeveralRanges way : {SeveralRanges::FirstOnly, SeveralRanges::Whole}) {
    SCOPED_TRACE(static_cast<int>(way));
    severalRanges_ = way;
    mostInFlight_ = 0;
    Write(target_, old_);
    Reset();
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
    EXPECT_EQ(WholeRequests(), 0);
    EXPECT_GE(mostInFlight_, 2);
    EXPECT_LE(mostInFlight_, 5);
  }
}

TEST_F(DeltaDownloadTest, AFileThatGrowsIntoLargerChunksStillSharesThemWithTheOldCopy) {
  // 32 MiB is where the chunks' average doubles: the old copy must be cut by the new
  // file's rules, not by those of its own size.
  old_ = RandomBytes(32 * 1024 * 1024 - 50'000, 19);
  ASSERT_NE(ChunkRulesFor(static_cast<int64_t>(old_.size())), ChunkRulesFor(32 * 1024 * 1024));
  new_ = old_ + RandomBytes(100'000, 20);
  Write(target_, old_);
  Reset();
  ASSERT_TRUE(Run()) << Run().error().message();
  ExpectInstalledAndClean();
  EXPECT_EQ(WholeRequests(), 0);
  EXPECT_LT(bodyBytes_, 300'000u);
}

TEST_F(DeltaDownloadTest, EveryFailureOfTheDeltaPathFallsBackToTheWholeFileOnce) {
  std::string changed = old_;  // Two changes: two range requests.
  for (size_t at : {size_t{400'000}, size_t{1'400'000}})
    for (size_t i = at; i < at + 10'000; ++i) changed[i] ^= 0x44;
  new_ = changed;
  const std::pair<const char*, Fault> cases[] = {
      {"no index", Fault::NoIndex},
      {"a corrupt index", Fault::CorruptIndex},
      {"the index of another version", Fault::StaleIndex},
      {"an index of another size", Fault::OtherSizeIndex},
      {"ranges ignored", Fault::IgnoresRanges},
      {"416", Fault::Refuses416},
      {"a wrong Content-Range", Fault::WrongContentRange},
      {"a cut-off range", Fault::CutRange},
      {"wrong bytes in a range", Fault::WrongBytes},
      {"the file changed between two ranges", Fault::ChangesETag},
  };
  // Both ranges as parts of one answer, and one range a request.
  for (SeveralRanges way : {SeveralRanges::AsParts, SeveralRanges::FirstOnly}) {
    severalRanges_ = way;
    for (const auto& [name, fault] : cases) {
      // One answer holds one version of the file.
      if (way == SeveralRanges::AsParts && fault == Fault::ChangesETag) continue;
      SCOPED_TRACE(std::string(name) + (way == SeveralRanges::AsParts ? ", as parts" : ""));
      Write(target_, old_);
      fault_ = fault;
      Reset();
      ASSERT_TRUE(Run()) << Run().error().message();
      ExpectInstalledAndClean();
      EXPECT_EQ(WholeRequests(), 1);
    }
  }
}

TEST_F(DeltaDownloadTest, AFileThatChangedNearlyEverywhereIsFetchedWhole) {
  new_ = old_.substr(0, 300'000) + RandomBytes(old_.size() - 300'000, 18);
  Write(target_, old_);
  Reset();
  ASSERT_TRUE(Run()) << Run().error().message();
  ExpectInstalledAndClean();
  EXPECT_EQ(WholeRequests(), 1);
  for (const auto& r : requests_) EXPECT_FALSE(r.HasHeader("Range")) << r.target;
}

TEST_F(DeltaDownloadTest, AServerThatServesAnotherVersionInstallsNothing) {
  new_ = old_;
  new_[5] ^= 1;
  Write(target_, old_);
  // The manifest names a version that neither the index nor the file on the server is.
  auto result = Run(Digest(new_ + "x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("SHA-256 mismatch for data/big.mpq"))
      << result.error().message();
  EXPECT_TRUE(ReadWhole(target_) == old_);
  EXPECT_EQ(WholeRequests(), 1);
}

TEST_F(DeltaDownloadTest, ACutOffDownloadContinuesWhereItStopped) {
  new_ = RandomBytes(1024 * 1024, 14);
  const size_t half = new_.size() / 2;
  struct Case {
    const char* name;
    std::string etagOnSecondRun;
    bool fullSecondBody;
  };
  const Case cases[] = {
      {"same version: only the rest is fetched", "\"v1\"", false},
      {"changed on the server: fetched afresh", "\"v2\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(modDir_);
    etag_ = "\"v1\"";
    cutWholeAt_ = half;
    auto cut = Run();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("reading data/big.mpq: "))
        << cut.error().message();
    EXPECT_FALSE(std::filesystem::exists(target_));
    EXPECT_EQ(ReadWhole(StagedFile(target_, Digest(new_)).path()), new_.substr(0, half));

    etag_ = c.etagOnSecondRun;
    Reset();
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].Header("Range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(requests_[0].Header("If-Range"), "\"v1\"");
    EXPECT_EQ(bodyBytes_, c.fullSecondBody ? new_.size() : new_.size() - half);
    EXPECT_EQ(events_.back().Downloaded, static_cast<int64_t>(new_.size()));
  }
}

TEST_F(DeltaDownloadTest, ASmallFileCutOffIsNotKept) {
  new_ = RandomBytes(kResumableSize - 1, 17);
  cutWholeAt_ = 1000;
  ASSERT_FALSE(Run());
  EXPECT_FALSE(std::filesystem::exists(StagedFile(target_, Digest(new_)).path()));
  EXPECT_FALSE(std::filesystem::exists(StagedFile(target_, Digest(new_)).metaPath()));
}

TEST_F(DeltaDownloadTest, AKeptPartThatIsAlreadyWholeIsInstalledWithoutARequest) {
  new_ = RandomBytes(1'200'000, 16);
  std::filesystem::create_directories(modDir_ + "/data");
  Write(StagedFile(target_, Digest(new_)).path(), new_);
  ASSERT_TRUE(StagedFile(target_, Digest(new_)).WriteMeta(server_.Url("/new"), "\"v1\""));
  Reset();
  ASSERT_TRUE(Run());
  ExpectInstalledAndClean();
  EXPECT_TRUE(requests_.empty());
}

TEST_F(DeltaDownloadTest, AKeptPartIsDroppedWhenTheServerWillNotContinueIt) {
  new_ = RandomBytes(1'500'000, 15);
  const std::pair<const char*, Fault> cases[] = {
      {"ranges ignored", Fault::IgnoresRanges},
      {"416", Fault::Refuses416},
      {"a wrong Content-Range", Fault::WrongContentRange},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(modDir_);
    fault_ = Fault::None;
    cutWholeAt_ = 1000;
    ASSERT_FALSE(Run());
    fault_ = fault;
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
  }
}

// Links planted where the engine keeps its parts are never written through and never
// installed: what lands at the target is always a regular file the engine wrote.
TEST_F(DeltaDownloadTest, LinksPlantedBesideTheTargetAreNeitherWrittenThroughNorInstalled) {
  new_ = RandomBytes(1'200'000, 18);
  const std::string outside = dir_.path() + "/outside.bin";
  const StagedFile staged(target_, Digest(new_));
  struct Case {
    const char* name;
    std::string outsideContent;
    void (*plant)(const std::string& outside, const StagedFile& staged);
    bool posixOnly;
  } cases[] = {
      {"a hard link at a kept part", new_.substr(0, 1000),
       [](const std::string& o, const StagedFile& st) {
         std::filesystem::create_hard_link(o, st.path());
       },
       false},
      {"a link at a kept part to a whole correct copy", new_,
       [](const std::string& o, const StagedFile& st) {
         std::filesystem::create_symlink(o, st.path());
       },
       true},
      {"a link at a kept part to nothing", "",
       [](const std::string&, const StagedFile& st) {
         std::filesystem::create_symlink("/nowhere/at/all", st.path());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixOnly && !test::HasPermissionBits()) continue;
    std::filesystem::remove_all(modDir_);
    std::filesystem::create_directories(modDir_ + "/data");
    Write(outside, c.outsideContent);
    c.plant(outside, staged);
    ASSERT_TRUE(staged.WriteMeta(server_.Url("/new"), "\"v1\""));
    etag_ = "\"v1\"";
    Reset();
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
    EXPECT_FALSE(std::filesystem::is_symlink(target_));
    EXPECT_TRUE(ReadWhole(outside) == c.outsideContent) << "the outside file was written";
  }

  // A link planted at the meta file's name is replaced, never followed.
  if (test::HasPermissionBits()) {
    std::filesystem::remove_all(modDir_);
    std::filesystem::create_directories(modDir_ + "/data");
    Write(outside, "not the engine's");
    std::filesystem::create_symlink(outside, staged.metaPath());
    cutWholeAt_ = new_.size() / 2;
    ASSERT_FALSE(Run());
    EXPECT_EQ(ReadWhole(outside), "not the engine's");
    EXPECT_FALSE(std::filesystem::is_symlink(staged.metaPath()));
    Reset();
    ASSERT_TRUE(Run()) << Run().error().message();
    ExpectInstalledAndClean();
  }
}

}  // namespace
}  // namespace tq
