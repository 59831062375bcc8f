/*
 * Compares the addresses that ReleaseHosts makes for a file, then runs whole syncs against two
 * test servers holding the same six files. Before a sync each server is told how to answer, and it
 * counts its requests, which shows whether a host was left or shared the work. Release() fills
 * both servers and lists the files in a manifest, Sync() downloads them into an emptied folder,
 * and ExpectInstalled() compares that folder with the manifest. The sync tests run with one file
 * at a time and with four.
 */
#include "update/release_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

TEST(ReleaseHosts, AMirrorStandsInForTheBaseAddressAtTheStartOfAnAddressOnly) {
  Manifest manifest{"1", "", {}, {}};
  manifest.BaseURL = "https://h.example/r/";
  // Only the first of these adds a host. The second equals the base address once both end in one
  // "/", so it is dropped as a duplicate, and the empty one is skipped. The cases below therefore
  // expect two sources at most.
  manifest.Mirrors = {"http://m.example:81/copy", "https://h.example/r", ""};
  HostHealth health;
  const ReleaseHosts hosts(manifest, health);
  ASSERT_TRUE(hosts.HasMirrors());
  struct Case {
    ManifestFile file;
    std::vector<FileSource> sources;
  } cases[] = {
      {{"a b.txt", "https://h.example/r/a%20b.txt", "", 1, "https://h.example/r/idx/a.chunks"},
       {{"https://h.example/r/a%20b.txt", "https://h.example/r/idx/a.chunks"},
        {"http://m.example:81/copy/a%20b.txt", "http://m.example:81/copy/idx/a.chunks"}}},
      // An index kept under another address stays there.
      {{"x", "https://h.example/r/d/x", "", 1, "https://cdn.example/x.chunks"},
       {{"https://h.example/r/d/x", "https://cdn.example/x.chunks"},
        {"http://m.example:81/copy/d/x", "https://cdn.example/x.chunks"}}},
      // An address that only looks as if it were under the base is not.
      {{"y", "https://h.example/r-old/y", "", 1}, {{"https://h.example/r-old/y", ""}}},
      {{"z", "https://elsewhere.example/r/z", "", 1}, {{"https://elsewhere.example/r/z", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.URL);
    const auto sources = hosts.SourcesOf(c.file);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same `i`.
    ASSERT_EQ(sources.size(), c.sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(sources[i].url, c.sources[i].url);
      EXPECT_EQ(sources[i].chunks, c.sources[i].chunks);
    }
  }
  // The compressed forms and patches move with the file, unless kept elsewhere.
  ManifestFile packed{"p", "https://h.example/r/p", "", 9};
  packed.Frames = {"https://h.example/r/p.frames", 5};
  packed.Zstd = {"https://cdn.example/p.zst", 4};
  packed.Patches = {{"0a", "https://h.example/r/patches/p.0a", 2, "0b"},
                    {"1a", "https://cdn.example/p.1a", 3, "1b"}};
  // The frames file and the first patch lie under the base and move to the mirror; the stream and
  // the second patch keep their address. Sizes and digests stay as listed in either case.
  const auto sources = hosts.SourcesOf(packed);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].frames, (CompressedForm{"http://m.example:81/copy/p.frames", 5}));
  EXPECT_EQ(sources[1].zstd, packed.Zstd);
  EXPECT_EQ(sources[1].patches,
            (std::vector<FilePatch>{{"0a", "http://m.example:81/copy/patches/p.0a", 2, "0b"},
                                    packed.Patches[1]}));
  EXPECT_EQ(sources[0].patches, packed.Patches);

  // Without a base address, or without mirrors, every file has its own address only.
  manifest.BaseURL.clear();
  // The mirrors are still listed here, but without a base address there is no start to replace, so
  // the constructor adds no prefix at all.
  EXPECT_FALSE(ReleaseHosts(manifest, health).HasMirrors());
}

/// How a host answers every request for a file.
enum class Answer { Serves, Unavailable, Missing, Silent, StallsInTheBody, OtherContent };

/// A release of six small files on a primary host and a mirror.
class MirrorTest : public ::testing::TestWithParam<int> {
 protected:
  class Host {
   public:
    explicit Host(std::string prefix)
        : prefix_(std::move(prefix)),
          server_([this](const ServerRequest& req, ServerConn& conn) { Serve(req, conn); }) {}

    std::string Base() const { return server_.Url(prefix_); }
    // Also restarts the count, so Asked() tells only of requests since the last call. Call it
    // before each sync whose requests are counted.
    void Set(Answer answer) {
      std::lock_guard lock(mu_);
      answer_ = answer;
      asked_ = 0;
    }
    void Add(const std::string& path, const std::string& content) {
      std::lock_guard lock(mu_);
      // The key is the request's target, such as "/rel/data/f0.bin", so Serve() can look it up
      // unchanged.
      files_[prefix_ + "/" + path] = content;
    }
    int Asked() {
      std::lock_guard lock(mu_);
      return asked_;
    }

   private:
    void Serve(const ServerRequest& req, ServerConn& conn) {
      Answer answer;
      std::string body;
      {
        // The lock covers only the copying of the state. Held during the answer, it would make a
        // silent host's 20 seconds block its other requests and Asked() too.
        std::lock_guard lock(mu_);
        ++asked_;
        answer = answer_;
        body = files_[req.target];
      }
      switch (answer) {
        case Answer::Serves: return conn.Respond(200, body);
        case Answer::Unavailable: return conn.Respond(503, "busy");
        case Answer::Missing: return conn.Respond(404, "gone");
        case Answer::Silent: return conn.HoldOpen(20s);
        case Answer::StallsInTheBody:
          // Promises the full length but sends half: for a file of 20'000 bytes, 10'000 arrive and
          // then nothing, so only the stall limit ends the wait early.
          conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, body.size() / 2));
          conn.HoldOpen(20s);
          return conn.CloseAfter();
        // As long as the real content, so the size fits and only the digest gives it away.
        case Answer::OtherContent: return conn.Respond(200, std::string(body.size(), 'x'));
      }
    }

    const std::string prefix_;
    std::mutex mu_;
    Answer answer_ = Answer::Serves;
    int asked_ = 0;
    std::map<std::string, std::string> files_;
    // Declared last so that what its handler uses exists before a request can come in, and is
    // destroyed only after the server is gone.
    RawHttpServer server_;
  };

  /// The release with its files under `base` and one mirror.
  Manifest Release(const std::string& base) {
    Manifest manifest{"1.0", "", {}, {}};
    manifest.BaseURL = base;
    manifest.Mirrors = {mirror_.Base()};
    // The sizes run from 20'000 to 20'005 bytes, so no two files have the same content.
    for (int i = 0; i < 6; ++i) {
      const std::string path = "data/f" + std::to_string(i) + ".bin";
      const std::string content = PatternBytes(20'000 + i);
      primary_.Add(path, content);
      mirror_.Add(path, content);
      manifest.Files.push_back({path, base + "/" + path, Digest(content), 20'000 + i});
    }
    return manifest;
  }

  Result<UpdateSummary> Sync(const Manifest& manifest) {
    // Each sync starts from nothing: files left by an earlier case would need no download, and a
    // shared `health` would keep a host left out that the next case wants asked.
    std::filesystem::remove_all(modDir_);
    CancelContext ctx;
    HostHealth health(300ms);
    return SyncFiles(ctx, client_, modDir_, &manifest, ProgressSink(),
                     {.parallel = GetParam(), .hosts = &health});
  }

  void ExpectInstalled(const Manifest& manifest) {
    for (const ManifestFile& file : manifest.Files)
      EXPECT_EQ(Digest(ReadWhole(modDir_ + "/" + file.Path)), file.SHA256) << file.Path;
    // Looks through the subfolders as well, for names starting with ".tq-" that a finished sync
    // must not leave behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(modDir_))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tq-")) << e.path();
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/TarnquillD2";
  Host primary_{"/rel"};
  Host mirror_{"/copy"};
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
};

TEST_P(MirrorTest, TheMirrorTakesOverFromAHostThatFails) {
  struct Case {
    const char* name;
    Answer answer;
    bool hostGoes;  // The host is left for the rest of the run, not just for one file.
  } cases[] = {
      {"503", Answer::Unavailable, true},
      {"a host that sends no headers", Answer::Silent, true},
      {"a body that stalls", Answer::StallsInTheBody, true},
      {"404", Answer::Missing, false},
      {"other content", Answer::OtherContent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_.Set(c.answer);
    mirror_.Set(Answer::Serves);
    const Manifest manifest = Release(primary_.Base());
    auto summary = Sync(manifest);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->Updated.size(), manifest.Files.size());
    ExpectInstalled(manifest);
    // Shows that the failing host was really tried; without it, a run that went straight to the
    // mirror would pass too.
    EXPECT_GE(primary_.Asked(), 1);
    // Files already under way on the failing host when it failed move one by one.
    if (c.hostGoes) {
      // One file at a time allows a single request before the host is left; four at once allow up
      // to four.
      EXPECT_LE(primary_.Asked(), GetParam());
    }
  }

  // A host that refuses connections.
  mirror_.Set(Answer::Serves);
  const Manifest refused = Release("http://127.0.0.1:1/rel");
  auto summary = Sync(refused);
  ASSERT_TRUE(summary) << summary.error().message();
  ExpectInstalled(refused);
  // Six files, six requests: each file is fetched from the mirror once, without a repeat.
  EXPECT_EQ(mirror_.Asked(), static_cast<int>(refused.Files.size()));
}

TEST_P(MirrorTest, FilesAreSpreadOverTheHealthyHosts) {
  primary_.Set(Answer::Serves);
  mirror_.Set(Answer::Serves);
  const Manifest manifest = Release(primary_.Base());
  auto summary = Sync(manifest);
  ASSERT_TRUE(summary) << summary.error().message();
  ExpectInstalled(manifest);
  // The turns go 0, 1, 0, 1, 0, 1 over two hosts, which makes three files each. This holds with
  // four files at once as well, since the turn counter is atomic and no two files take the same
  // turn.
  EXPECT_EQ(primary_.Asked(), 3);
  EXPECT_EQ(mirror_.Asked(), 3);
}

TEST_P(MirrorTest, AFileThatNoHostServesFailsAsWithOneHost) {
  primary_.Set(Answer::Missing);
  mirror_.Set(Answer::Missing);
  auto summary = Sync(Release(primary_.Base()));
  ASSERT_FALSE(summary);
  // A 404 moves the file on but does not leave the host, so both hosts are tried and the last
  // one's error comes back. The first file is the one named, with four at once too.
  EXPECT_EQ(summary.error().message(), "downloading data/f0.bin: HTTP 404");

  // Content that no host has right fails on its digest.
  primary_.Set(Answer::OtherContent);
  mirror_.Set(Answer::OtherContent);
  summary = Sync(Release(primary_.Base()));
  ASSERT_FALSE(summary);
  // ReleaseHosts::Stage() hands back the last host's content as a success with the wrong digest,
  // so this message comes from the check made after it.
  EXPECT_TRUE(summary.error().message().starts_with("SHA-256 mismatch for data/f0.bin"))
      << summary.error().message();
}

INSTANTIATE_TEST_SUITE_P(FilesAtOnce, MirrorTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& files) {
                           // Gives test names ending in "Window1" and "Window4"; such a suffix may
                           // hold only letters, digits and underscores.
                           return "Window" + std::to_string(files.param);
                         });

}  // namespace
}  // namespace tq
