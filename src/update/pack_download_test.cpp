// A run that takes its small files from the release's packs, against a loopback server
// that serves the release as a static host does (ranges, one or several to a request)
// and can damage, cut or lie about any file of it: every file ends up installed with its
// listed content, from its pack or, where the pack fails it, from its own address.
#include "update/pack_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/http_ranges.h"
#include "release/pack_index.h"
#include "release/publisher.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/limits.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::ServerConn;
using test::ServerRequest;

std::string Words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"rune ", "Tarnquill ", "of ", "the ", "realm ", "7 "};
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < n) s += kWords[random() % 6];
  s.resize(n);
  return s;
}

/// The second of two files of one content in one folder, made from the first.
constexpr const char* kSecondOfOneContent = "data/global/same-2.txt";

/// How the server answers a request for several ranges.
enum class SeveralRanges { AsParts, FirstOnly, Whole };

class PackDownloadTest : public ::testing::Test {
 protected:
  PackDownloadTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) { Handle(req, conn); }) {
    for (int i = 0; i < 60; ++i)
      small_["data/global/t" + std::to_string(100 + i) + ".txt"] = Words(3000 + 331 * i, i);
    // Two files of one length, which a lying index can swap.
    small_["data/global/twin-a.txt"] = Words(9000, 71);
    small_["data/global/twin-b.txt"] = Words(9000, 72);
    // One content twice in one folder: one staged file for the two.
    small_["data/global/same-1.txt"] = Words(5000, 73);
    small_[kSecondOfOneContent] = small_["data/global/same-1.txt"];
    for (const auto& [path, content] : small_) Write(www_ + "/rel/" + path, content);
    Write(www_ + "/rel/large.bin", PatternBytes(300'000));
    auto listing = ListReleaseFiles(www_ + "/rel");
    ReleaseInfo info{server_.Url("/rel"), "1", "", {}};
    info.chunksDir = www_ + "/idx";
    info.chunksBaseURL = server_.Url("/idx");
    info.compression = {.level = 3, .threads = 2};
    manifest_ = BuildReleaseManifest(www_ + "/rel", listing.value(), info).value();
    for (const std::string& path : {std::string("/rel/large.bin")}) Load(path);
    for (const auto& [path, content] : small_) Load("/rel/" + path);
    Load(UrlPath(manifest_.PackIndex.URL));
    for (const CompressedForm& pack : manifest_.Packs) Load(UrlPath(pack.URL));
    for (const ManifestFile& f : manifest_.Files)
      for (const std::string& url : {f.Chunks, f.Frames.URL, f.Zstd.URL})
        if (!url.empty()) Load(UrlPath(url));
  }

  std::string UrlPath(const std::string& url) const { return url.substr(server_.Url("").size()); }
  void Load(const std::string& path) { served_[path] = ReadWhole(www_ + path); }

  void Handle(const ServerRequest& req, ServerConn& conn) {
    if (onRequest_) onRequest_(req.target);
    std::unique_lock lock(mu_);
    requests_.push_back(req.target);
    const auto found = served_.find(req.target);
    if (found == served_.end()) {
      lock.unlock();
      return conn.Respond(404, "not found");
    }
    const std::string body = found->second;
    std::vector<ByteRange> ranges = ParseRanges(req.Header("Range"));
    if (ranges.size() > 1 && several_ == SeveralRanges::FirstOnly) ranges.resize(1);
    if (ranges.size() > 1 && several_ == SeveralRanges::Whole) ranges.clear();
    lock.unlock();
    if (ranges.empty()) return conn.Respond(200, body);
    const auto text = [&](const ByteRange& r) {
      return std::to_string(r.first) + "-" + std::to_string(*r.last) + "/" +
             std::to_string(body.size());
    };
    const auto bytes = [&](const ByteRange& r) {
      return body.substr(static_cast<size_t>(r.first), static_cast<size_t>(*r.last - r.first + 1));
    };
    if (ranges.size() == 1)
      return conn.Respond(206, bytes(ranges[0]), {{"Content-Range", "bytes " + text(ranges[0])}});
    std::string parts;
    for (const ByteRange& r : ranges)
      parts += "--XB\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + text(r) +
               "\r\n\r\n" + bytes(r) + "\r\n";
    parts += "--XB--\r\n";
    conn.Respond(206, parts, {{"Content-Type", "multipart/byteranges; boundary=XB"}});
  }

  static std::vector<ByteRange> ParseRanges(std::string value) {
    std::vector<ByteRange> out;
    if (!value.starts_with("bytes=")) return out;
    value = value.substr(6) + ",";
    for (size_t at = 0, comma; (comma = value.find(',', at)) != std::string::npos; at = comma + 1) {
      const std::string one = value.substr(at, comma - at);
      const size_t dash = one.find('-');
      out.push_back(
          {.first = std::stoll(one.substr(0, dash)), .last = std::stoll(one.substr(dash + 1))});
    }
    return out;
  }

  Result<UpdateSummary> Sync(int parallel = 4) {
    {
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    events_.clear();
    return SyncFiles(ctx_, client_, modDir_, &manifest_,
                     [this](ProgressEvent e) { events_.push_back(std::move(e)); },
                     {.parallel = parallel});
  }

  /// The small files whose own addresses (the plain file, its compressed forms) were
  /// asked for since the last Sync().
  std::set<std::string> FetchedOnTheirOwn() {
    std::lock_guard lock(mu_);
    std::set<std::string> own;
    for (std::string target : requests_) {
      if (!target.starts_with("/rel/data/") && !target.starts_with("/idx/data/")) continue;
      for (const char* form : {".zst", ".frames", ".chunks"})
        if (target.ends_with(form)) target.resize(target.size() - std::string_view(form).size());
      own.insert(target.substr(5));
    }
    return own;
  }
  size_t PackRequests() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [](auto& t) { return t.ends_with(".pack"); }));
  }

  void ExpectEveryFileInstalled() {
    for (const ManifestFile& f : manifest_.Files)
      EXPECT_EQ(Digest(ReadWhole(modDir_ + "/" + f.Path)), f.SHA256) << f.Path;
  }

  /// The small files, but for the second of one content in one folder: that is made from
  /// the first, wherever the first came from.
  std::set<std::string> AllSmall() const {
    std::set<std::string> all;
    for (const auto& [path, content] : small_) all.insert(path);
    all.erase(kSecondOfOneContent);
    return all;
  }

  TempDir dir_;
  std::string www_ = dir_.path() + "/www";
  std::string modDir_ = dir_.path() + "/game/TarnquillD2";
  std::map<std::string, std::string> small_;
  std::mutex mu_;
  std::map<std::string, std::string> served_;
  SeveralRanges several_ = SeveralRanges::AsParts;
  std::function<void(const std::string& target)> onRequest_;  // Before each answer.
  std::vector<std::string> requests_;
  std::vector<ProgressEvent> events_;  // Of the last Sync().
  test::RawHttpServer server_;
  Manifest manifest_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx_;
};

TEST_F(PackDownloadTest, AFreshInstallTakesEverySmallFileFromItsPackAndNoneFromItsOwnAddress) {
  ASSERT_FALSE(manifest_.Packs.empty());
  auto summary = Sync();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Updated.size(), manifest_.Files.size());
  ExpectEveryFileInstalled();
  EXPECT_EQ(FetchedOnTheirOwn(), std::set<std::string>());
  EXPECT_EQ(PackRequests(), manifest_.Packs.size());
  // Nothing of the packs stays behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(modDir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tq-")) << e.path();
}

TEST_F(PackDownloadTest, AFreshInstallAsksForItsPacksBesideTheirIndex) {
  // The index's answer waits until the pack has been asked for (or gives up after a
  // while): every file of the packs is wanted, so the packs need not wait for it.
  const std::string index = UrlPath(manifest_.PackIndex.URL);
  const std::string pack = UrlPath(manifest_.Packs.front().URL);
  std::mutex mu;
  std::condition_variable asked;
  bool packAsked = false;
  bool packFirst = false;
  onRequest_ = [&](const std::string& target) {
    std::unique_lock lock(mu);
    if (target == pack) {
      packAsked = true;
      asked.notify_all();
    } else if (target == index) {
      packFirst = asked.wait_for(lock, 5s, [&] { return packAsked; });
    }
  };
  auto summary = Sync();
  ASSERT_TRUE(summary) << summary.error().message();
  ExpectEveryFileInstalled();
  EXPECT_TRUE(packFirst);
  EXPECT_EQ(FetchedOnTheirOwn(), std::set<std::string>());

  // An update of a few files asks for the frames they need, which only the index tells.
  onRequest_ = {};
  for (const char* path : {"data/global/t101.txt", "data/global/t130.txt"})
    std::filesystem::remove(modDir_ + "/" + path);
  ASSERT_TRUE(Sync());
  std::lock_guard lock(mu_);
  const auto indexAt = std::find(requests_.begin(), requests_.end(), index);
  const auto packAt = std::find(requests_.begin(), requests_.end(), pack);
  ASSERT_NE(packAt, requests_.end());
  EXPECT_LT(indexAt, packAt);
}

TEST_F(PackDownloadTest, TheEventsAreThoseOfOneFileAtATimeWithSeveralAtOnce) {
  ASSERT_TRUE(Sync(1));
  std::vector<ProgressEvent> oneAtATime = events_;
  // Every file has its events: a checking one, then at least one of its download.
  std::set<std::string> downloaded;
  for (const ProgressEvent& e : oneAtATime)
    if (e.Stage == "downloading") downloaded.insert(e.File);
  EXPECT_EQ(downloaded.size(), manifest_.Files.size());
  std::filesystem::remove_all(modDir_);
  ASSERT_TRUE(Sync(4));
  // The bytes done of files that came ahead of their turn run ahead of one at a time.
  for (std::vector<ProgressEvent>* events : {&oneAtATime, &events_})
    for (ProgressEvent& e : *events) e.BytesDone = 0;
  EXPECT_EQ(events_, oneAtATime);
}

TEST_F(PackDownloadTest, ADamagedTruncatedOrLyingPackSendsItsFilesToTheirOwnAddresses) {
  enum class Own { None, Some, All, Twins };
  const std::string index = UrlPath(manifest_.PackIndex.URL);
  const std::string pack = UrlPath(manifest_.Packs.front().URL);
  // An index that says what every file's digest is but has the twins' swapped, listed
  // by its own digest as the manifest's: it reads, and sends each twin the other's bytes.
  const auto lying = [&]() {
    PackIndex swapped = DecodePackIndex(served_[index]).value();
    PackedFile* a = nullptr;
    PackedFile* b = nullptr;
    for (PackedFile& f : swapped.files) {
      if (f.digest == ChunkDigestOf(*FileDigestOfHex(Digest(small_["data/global/twin-a.txt"]))))
        a = &f;
      if (f.digest == ChunkDigestOf(*FileDigestOfHex(Digest(small_["data/global/twin-b.txt"]))))
        b = &f;
    }
    std::swap(a->digest, b->digest);
    served_[index] = EncodePackIndex(swapped);
    manifest_.PackIndex.SHA256 = Digest(served_[index]);
  };
  struct Case {
    const char* what;
    std::function<void()> fault;
    Own own;
  } cases[] = {
      {"nothing wrong", [] {}, Own::None},
      {"the index missing", [&]() { served_.erase(index); }, Own::All},
      {"the index with a byte changed", [&]() { served_[index][30] ^= 1; }, Own::All},
      {"the index cut short", [&]() { served_[index].resize(40); }, Own::All},
      {"the index lying about two files", lying, Own::Twins},
      {"the pack missing", [&]() { served_.erase(pack); }, Own::All},
      {"the pack cut in half", [&]() { served_[pack].resize(served_[pack].size() / 2); }, Own::All},
      {"the pack with a byte changed in the middle",
       [&]() { served_[pack][served_[pack].size() / 2] ^= 0x55; }, Own::Some},
      {"the pack longer than listed", [&]() { served_[pack] += "more"; }, Own::All},
  };
  ASSERT_EQ(manifest_.Packs.size(), 1u);
  const Manifest published = manifest_;
  const std::map<std::string, std::string> good = served_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manifest_ = published;
    served_ = good;
    std::filesystem::remove_all(modDir_);
    c.fault();
    auto summary = Sync();
    ASSERT_TRUE(summary) << summary.error().message();
    ExpectEveryFileInstalled();
    const std::set<std::string> own = FetchedOnTheirOwn();
    switch (c.own) {
      case Own::None: EXPECT_EQ(own, std::set<std::string>()); break;
      case Own::All: EXPECT_EQ(own, AllSmall()); break;
      case Own::Twins:
        EXPECT_EQ(own, (std::set<std::string>{"data/global/twin-a.txt", "data/global/twin-b.txt"}));
        break;
      case Own::Some:
        EXPECT_FALSE(own.empty());
        EXPECT_LT(own.size(), small_.size());
        break;
    }
  }
}

TEST_F(PackDownloadTest, AnUpdateOfAFewFilesAsksForTheirFramesInOneRequest) {
  ASSERT_TRUE(Sync());
  // In frames far apart: ranges of the pack, not all of it.
  const std::vector<std::string> missing = {"data/global/t101.txt", "data/global/t130.txt",
                                            "data/global/twin-b.txt"};
  struct Case {
    SeveralRanges server;
    bool fromPack;
  } cases[] = {
      {SeveralRanges::AsParts, true},
      {SeveralRanges::Whole, true},
      // One range where several were asked for: not what was asked, so the files go their
      // own ways.
      {SeveralRanges::FirstOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.server));
    several_ = c.server;
    for (const std::string& path : missing) std::filesystem::remove(modDir_ + "/" + path);
    auto summary = Sync();
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->Updated.size(), missing.size());
    ExpectEveryFileInstalled();
    EXPECT_EQ(PackRequests(), 1u);
    EXPECT_EQ(FetchedOnTheirOwn().size(), c.fromPack ? 0 : missing.size());
  }
}

TEST_F(PackDownloadTest, ATakenFileStaysInUseUntilTheRunEndsSoACleanUpBesideItLeavesIt) {
  StagedInUse inUse;
  InFlight inFlight(4, kBytesInFlight);
  std::vector<PackedEntry> wanted;
  for (int64_t i = 0; i < static_cast<int64_t>(manifest_.Files.size()); ++i) {
    const ManifestFile& file = manifest_.Files[static_cast<size_t>(i)];
    if (file.Path.starts_with("data/global/t10"))
      wanted.push_back(
          {.index = i, .file = &file, .target = modDir_ + "/" + file.Path, .digest = file.SHA256});
  }
  ASSERT_GE(wanted.size(), 2u);
  const int64_t first = wanted.front().index;
  {
    PackDownload packs(
        {.ctx = ctx_,
         .client = *client_,
         .manifest = manifest_,
         .inUse = inUse,
         .stageable = [](const std::string&, const ManifestFile&) -> Status { return {}; },
         .inFlight = inFlight,
         .requestsAtOnce = 4},
        std::move(wanted));
    auto content = packs.Take(first);
    ASSERT_TRUE(content);
    const std::string part = content->part.staged().path();
    // A large file's download in the same folder clears the parts nobody holds: not this
    // one, whose install is still to come.
    StagedFile(modDir_ + "/data/global/large.bin", std::string(64, 'e')).RemoveStale(&inUse);
    EXPECT_TRUE(fs::Exists(part));
    EXPECT_TRUE(inUse.Contains(part));
  }
  EXPECT_FALSE(
      inUse.Contains(StagedFile(modDir_ + "/" + manifest_.Files[static_cast<size_t>(first)].Path,
                                manifest_.Files[static_cast<size_t>(first)].SHA256)
                         .path()));
}

}  // namespace
}  // namespace tq
