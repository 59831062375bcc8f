// One view of each host's health for every request of an update run, against loopback
// hosts: a release of patches, frames and whole streams on a base host that fails and a
// healthy mirror.
#include "update/host_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "release/publisher.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/update_run.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

TEST(HostHealth, AHostIsItsSchemeNameAndPortWhateverThePath) {
  const struct {
    std::string url, host;
  } cases[] = {
      {"https://Example.ORG/releases/m.json", "https://example.org"},
      {"https://example.org:443/x", "https://example.org"},
      {"http://example.org:80", "http://example.org"},
      {"http://127.0.0.1:8080/r/a?b#c", "http://127.0.0.1:8080"},
      {"https://alice:pa%40ss@example.org:8443/x", "https://example.org:8443"},
      {"http://[::1]:81/x", "http://[::1]:81"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HostHealth::HostOf(c.url), c.host);
  }
  HostHealth health;
  health.TakeOut("http://127.0.0.1:8080/r/a", "it answered HTTP 503");
  health.TakeOut("http://127.0.0.1:8080/forms/a.zst", "a second reason");
  EXPECT_TRUE(health.IsOut("http://127.0.0.1:8080/other"));
  EXPECT_FALSE(health.IsOut("http://127.0.0.1:8081/r/a"));
  EXPECT_EQ(health.Report().left,
            (std::vector<PassedOver>{{"http://127.0.0.1:8080", "it answered HTTP 503"}}));
}

/// How the base host answers every request.
enum class Failing { Silent, Unavailable };
/// Where the chunk indexes and compressed forms lie: beside the base address (the
/// mirror has none of them), or under it (the mirror has them too).
enum class Forms { Beside, Under };

struct HostCase {
  const char* name;
  Failing failing;
  Forms forms;
  bool manifestOnBase;  // The base host is the first manifest address, the mirror the second.
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Serves a folder as a static server does, and keeps what each request came to.
class FolderHost {
 public:
  explicit FolderHost(std::string root)
      : root_(std::move(root)),
        server_([this](const ServerRequest& req, ServerConn& conn) { Serve(req, conn); }) {}

  std::string Url(std::string_view path) const { return server_.Url(path); }
  void Fail(std::optional<Failing> failing) { failing_ = failing; }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void Serve(const ServerRequest& req, ServerConn& conn) {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(req.target);
    }
    if (failing_ == Failing::Unavailable) return conn.Respond(503, "busy");
    if (failing_ == Failing::Silent) {
      // Accepts, and never answers: only the client can end it.
      conn.HoldOpen(60s);
      return conn.CloseAfter();
    }
    auto body = fs::ReadFile(JoinPath({root_, req.target.substr(1)}));
    if (!body) return conn.Respond(404, "not found");
    conn.Respond(200, *body);
  }

  const std::string root_;
  std::optional<Failing> failing_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  RawHttpServer server_;
};

std::string Text(size_t n, int seed) {
  std::string s;
  for (int row = 0; s.size() < n; ++row)
    s += "row " + std::to_string(row * seed) + "\tSword of the Realm\t" + std::to_string(seed) +
         "\n";
  s.resize(n);
  return s;
}

class HostViewTest : public ::testing::TestWithParam<HostCase> {
 protected:
  static constexpr int kFiles = 8;
  static constexpr int kParallel = 4;

  // The release, with the old copy of every other file in the player's mod folder so
  // that those come as patches and the rest as compressed forms.
  HostViewTest() {
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "data/f" + std::to_string(i) + ".txt";
      const std::string old = Text(30'000 + 100 * i, i + 2);
      const std::string now = old.substr(0, 10'000) + "changed" + old.substr(10'000);
      WriteTestFile(JoinPath({base_.root(), "rel", path}), now);
      WriteTestFile(JoinPath({oldRelease_, path}), old);
      if (i % 2 == 0) WriteTestFile(JoinPath({mod_, path}), old);
      contents_[path] = now;
    }
  }

  Manifest Publish(Forms forms) {
    const std::string release = JoinPath({base_.root(), "rel"});
    const std::string formsPath = forms == Forms::Under ? "/rel/forms" : "/forms";
    ReleaseInfo info{.baseURL = base_.server.Url("/rel"),
                     .version = "2.0",
                     .publishedAt = "",
                     .news = {},
                     .chunksDir = JoinPath({base_.root(), formsPath.substr(1)}),
                     .chunksBaseURL = base_.server.Url(formsPath),
                     .patchFrom = {oldRelease_},
                     .compression = {.level = 3, .threads = 1},
                     .mirrors = {mirror_.server.Url("/rel")}};
    auto listing = ListReleaseFiles(release);
    EXPECT_TRUE(listing) << listing.error().message();
    auto manifest = BuildReleaseManifest(release, *listing, info);
    EXPECT_TRUE(manifest) << manifest.error().message();
    const std::string text = ToJson(*manifest);
    WriteTestFile(JoinPath({base_.root(), "manifest.json"}), text);
    // The mirror holds what lies under the base address, and the manifest.
    std::filesystem::copy(std::filesystem::u8path(release),
                          std::filesystem::u8path(JoinPath({mirror_.root(), "rel"})),
                          std::filesystem::copy_options::recursive);
    WriteTestFile(JoinPath({mirror_.root(), "manifest.json"}), text);
    return *manifest;
  }

  struct Host {
    TempDir dir;
    FolderHost server{dir.path()};
    const std::string& root() const { return dir.path(); }
  };

  TempDir tmp_;
  Host base_;
  Host mirror_;
  const std::string oldRelease_ = JoinPath({tmp_.path(), "old"});
  const std::string mod_ = JoinPath({tmp_.path(), "game", "TarnquillD2"});
  std::map<std::string, std::string> contents_;
};

TEST_P(HostViewTest, AFailingBaseIsLeftByEveryKindOfRequestAndAskedAtMostAFewTimes) {
  const HostCase& c = GetParam();
  const Manifest manifest = Publish(c.forms);
  base_.server.Fail(c.failing);
  std::vector<std::string> manifests = {mirror_.server.Url("/manifest.json")};
  if (c.manifestOnBase) manifests.insert(manifests.begin(), base_.server.Url("/manifest.json"));
  CancelContext stop;
  const UpdateOutcome outcome = UpdateRun(
      stop, NewHttpClient({.timeout = 120s, .caFile = {}}),
      {.modDir = mod_, .manifest = {.urls = manifests}, .parallel = kParallel, .hostStall = 500ms},
      nullptr);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  for (const auto& [path, content] : contents_)
    EXPECT_EQ(Digest(ReadWhole(JoinPath({mod_, path}))), Digest(content)) << path;

  // The base was asked at most once for each file under way when it failed, and not at
  // all for files once its manifest had failed; a silent one was given up on after the
  // stall limit rather than the client's two minutes.
  const std::vector<std::string> asked = base_.server.Asked();
  EXPECT_GE(asked.size(), 1u);
  EXPECT_LE(asked.size(), c.manifestOnBase ? 1u : static_cast<size_t>(kParallel))
      << ::testing::PrintToString(asked);
  ASSERT_EQ(outcome.hosts.left.size(), 1u);
  const PassedOver& left = outcome.hosts.left[0];
  EXPECT_EQ(left.address, HostHealth::HostOf(base_.server.Url("/")));
  if (c.failing == Failing::Silent) {
    EXPECT_NE(left.reason.find("while awaiting headers"), std::string::npos) << left.reason;
  } else {
    EXPECT_EQ(left.reason, "it answered HTTP 503");
  }
  EXPECT_EQ(
      outcome.hosts.filesFrom,
      (std::map<std::string, int64_t>{{HostHealth::HostOf(mirror_.server.Url("/")), kFiles}}));

  // Each kind of file moved to the mirror where it holds it (the fresh ones in the
  // mirror's packs), and fell back to the plain file where it does not.
  const std::vector<std::string> served = mirror_.server.Asked();
  const auto count = [&](std::string_view suffix) {
    return std::ranges::count_if(served, [&](const std::string& p) { return p.ends_with(suffix); });
  };
  if (c.forms == Forms::Under) {
    EXPECT_EQ(count(".patch"), kFiles / 2);
    EXPECT_GE(count(".pack"), 1);
    EXPECT_EQ(count(".zst") + count(".frames"), 0);
    EXPECT_EQ(count(".txt"), 0);
  } else {
    EXPECT_EQ(count(".txt"), kFiles);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostViewTest,
    ::testing::Values(
        HostCase{"SilentBaseFormsBeside", Failing::Silent, Forms::Beside, false},
        HostCase{"SilentBaseFormsUnder", Failing::Silent, Forms::Under, false},
        HostCase{"SilentBaseManifestFirst", Failing::Silent, Forms::Beside, true},
        HostCase{"UnavailableBaseFormsBeside", Failing::Unavailable, Forms::Beside, false},
        HostCase{"UnavailableBaseFormsUnder", Failing::Unavailable, Forms::Under, false},
        HostCase{"UnavailableBaseManifestFirst", Failing::Unavailable, Forms::Beside, true}),
    [](const ::testing::TestParamInfo<HostCase>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace tq
