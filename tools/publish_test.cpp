// `tqctl publish` onto real hosts: rclone's own WebDAV and SFTP servers as the upload
// targets, each host's folder served to launchers by an nginx of the test's own, while a
// loop of `tqctl update` reads one of them the whole time. POSIX only (nginx).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "launcher/records.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "release/manifest.h"
#include "release/signature_file.h"
#include "release/site.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

std::string Tqctl() { return JoinPath({ExecutableDir(), TQCTL_NAME}); }

// Text that compresses, so that its file gets its forms and patches.
std::string Text(size_t n, char mark) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 997) + " of the realm\n";
  s.resize(n);
  s[n / 2] = mark;
  return s;
}

// An rclone server of one folder, as a host that takes uploads.
class RcloneHost {
 public:
  RcloneHost(const std::string& kind, const std::string& folder, const std::string& cacheDir,
             const test::ChildOptions& env)
      : port_(test::ClosedPort("127.0.0.1").value()) {
    std::vector<std::string> args{
        "serve",       kind,    folder, "--addr", "127.0.0.1:" + std::to_string(port_),
        "--cache-dir", cacheDir};
    // Any user may log in to the SFTP server: it listens on loopback for this test only.
    if (kind == "sftp") args.push_back("--no-auth");
    server_ = std::make_unique<test::Child>(*FindProgram("rclone"), args, env);
    // The SFTP server makes its host keys first.
    for (int waited = 0; waited < 600 && !test::Accepts("127.0.0.1", port_); ++waited)
      std::this_thread::sleep_for(25ms);
  }
  ~RcloneHost() {
    server_->Terminate();
    server_->Wait();
  }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<test::Child> server_;
};

// Whether a line of `signatures` is `key`'s signature of exactly `text`.
bool SignedBy(const std::string& signatures, const std::string& text, const PublicKey& key) {
  auto lines = ParseSignatureFile(signatures);
  return lines && std::ranges::any_of(*lines, [&](const SignatureLine& line) {
           return VerifySignature(key, text, line.signature);
         });
}

// Every address a manifest lists for a launcher to fetch.
std::vector<std::string> AddressesOf(const Manifest& m) {
  std::vector<std::string> urls;
  for (const ManifestFile& f : m.Files) {
    for (const std::string* url : {&f.URL, &f.Chunks, &f.Frames.URL, &f.Zstd.URL})
      if (!url->empty()) urls.push_back(*url);
    for (const FilePatch& p : f.Patches) urls.push_back(p.URL);
  }
  if (!m.PackIndex.empty()) urls.push_back(m.PackIndex.URL);
  for (const CompressedForm& pack : m.Packs) urls.push_back(pack.URL);
  return urls;
}

struct UpdateRun {
  std::string before;  // The version the host held when the run started.
  std::string after;   // ... and when it had ended.
  test::ChildRun run;
};

class PublishToHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxAvailable() || !FindProgram("rclone")) GTEST_SKIP() << "needs nginx and rclone";
    WriteTestFile(In("rclone.conf"), "");
    for (const char* folder : {"host-a", "host-b", "nginx-a", "nginx-b", "rclone-cache"})
      ASSERT_TRUE(fs::MkdirAll(In(folder), 0755));
    webdav_ = std::make_unique<RcloneHost>("webdav", In("host-a"), In("rclone-cache"), env_);
    sftp_ = std::make_unique<RcloneHost>("sftp", In("host-b"), In("rclone-cache"), env_);
    nginxA_ = std::make_unique<test::NginxServer>(In("host-a"), In("nginx-a"));
    nginxB_ = std::make_unique<test::NginxServer>(In("host-b"), In("nginx-b"));
    const auto obscured = test::RunChild(*FindProgram("rclone"), {"obscure", "tq"}, env_);
    ASSERT_EQ(obscured.exitCode, 0) << obscured.err;
    remoteA_ = ":webdav,url='http://127.0.0.1:" + std::to_string(webdav_->port()) + "':";
    remoteB_ = ":sftp,host=127.0.0.1,port=" + std::to_string(sftp_->port()) +
               ",user=tq,pass=" + obscured.out.substr(0, obscured.out.find('\n')) + ":";
    const auto keygen = test::RunChild(Tqctl(), {"keygen", In("release.key")});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    publicKey_ = keygen.out.substr(0, keygen.out.find('\n'));
    MakeGameFolder(In("game"));
  }

  std::string In(std::string_view rel) const { return JoinPath({tmp_.path(), rel}); }

  test::ChildRun Publish(std::vector<std::string> args) {
    args.insert(args.begin(), {"publish", In("site"), "--key", In("release.key")});
    args.insert(args.end(),
                {"--upload", remoteA_, "--upload", remoteB_, "--compression-level", "3"});
    return test::RunChild(Tqctl(), args, env_);
  }

  // What host A's folder holds as its live release; a manifest caught while rclone moves
  // it into place is read again.
  std::string VersionOnA() const {
    for (;;) {
      Manifest m;
      auto text = fs::ReadFile(In("host-a/manifest.json"));
      if (!text) return "";
      if (DecodeJson(*text, &m)) return m.Version;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Looks at a host's folder every quarter of a millisecond until told to stop: whenever it holds a
  // manifest and a signature file, read in the order a launcher reads them, the
  // signature file must hold the manifest's line and the host every file it lists.
  void WatchHost(const std::string& folder, const PublicKey& key, size_t& looks,
                 std::set<std::string>& faults) {
    for (; !stop_; std::this_thread::sleep_for(250us)) {
      auto text = fs::ReadFile(JoinPath({folder, "manifest.json"}));
      auto signatures = fs::ReadFile(JoinPath({folder, "manifest.json.sig"}));
      // Missing for a moment, while moved into place: a launcher looks once more.
      if (!text || !signatures) continue;
      ++looks;
      Manifest m;
      if (!DecodeJson(*text, &m)) {
        faults.insert("a manifest cut short");
        continue;
      }
      if (!SignedBy(*signatures, *text, key))
        faults.insert("serial " + std::to_string(m.Serial) + " without its signature");
      for (const std::string& url : AddressesOf(m)) {
        const auto path = SitePathOf(url, m.BaseURL);
        if (!path || !fs::Exists(JoinPath({folder, *path})))
          faults.insert("serial " + std::to_string(m.Serial) + " before its file " + url);
      }
    }
  }

  // Runs tqctl update against host A until told to stop.
  void UpdateLoop() {
    while (!stop_) {
      UpdateRun r;
      r.before = VersionOnA();
      r.run = test::RunChild(Tqctl(),
                             {"update", In("game"), "--manifest-url",
                              nginxA_->Url("/manifest.json"), "--public-key", publicKey_},
                             env_);
      r.after = VersionOnA();
      runs_.push_back(std::move(r));
    }
  }

  TempDir tmp_;
  ScopedEnv xdgState_{"XDG_STATE_HOME", In("state")};
  test::ChildOptions env_ = {
      .env = {{"RCLONE_CONFIG", In("rclone.conf")}, {"TQ_MANIFEST_URL", std::nullopt}}};
  std::unique_ptr<RcloneHost> webdav_, sftp_;
  std::unique_ptr<test::NginxServer> nginxA_, nginxB_;
  std::string remoteA_, remoteB_, publicKey_;
  std::atomic<bool> stop_{false};
  std::vector<UpdateRun> runs_;
};

TEST_F(PublishToHostsTest, ThreeReleasesAndARollbackReachBothHostsWithoutALauncherSeeingHalfOfOne) {
  const std::string v1 = Text(400'000, 'a'), v2 = Text(400'000, 'b'), v3 = Text(420'000, 'c');
  WriteTestFile(In("r1/data/realm.txt"), v1);
  WriteTestFile(In("r1/Tarnquill.dll"), "code 1");
  WriteTestFile(In("r1/retired.txt"), "only in 1.0");
  WriteTestFile(In("r2/data/realm.txt"), v2);
  WriteTestFile(In("r2/Tarnquill.dll"), "code 1");
  WriteTestFile(In("r3/data/realm.txt"), v3);
  WriteTestFile(In("r3/Tarnquill.dll"), "code 3");
  WriteTestFile(In("r3/new in 1.2.txt"), "only in 1.2");

  const auto first = Publish({"--release", In("r1"), "--version", "1.0", "--base-url",
                              nginxA_->Url("/"), "--mirror", nginxB_->Url("/")});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // Each host serves it, every file and form there answering.
  EXPECT_NE(first.out.find("\nok          manifest at " + nginxB_->Url("/manifest.json") +
                           ": the same release\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(" on 2 hosts answer with their listed size\n"), std::string::npos)
      << first.out;

  const PublicKey key = ParsePublicKey(publicKey_).value();
  size_t looksA = 0, looksB = 0;
  std::set<std::string> faultsA, faultsB;
  std::thread watchA([&] { WatchHost(In("host-a"), key, looksA, faultsA); });
  std::thread watchB([&] { WatchHost(In("host-b"), key, looksB, faultsB); });
  std::thread loop([this] { UpdateLoop(); });
  const auto waitForRuns = [this](size_t n) {
    for (int i = 0; i < 2000 && runs_.size() < n; ++i) std::this_thread::sleep_for(5ms);
  };
  waitForRuns(1);
  std::vector<std::pair<std::string, test::ChildRun>> published;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"1.1", {"--release", In("r2"), "--version", "1.1"}},
           {"1.2", {"--release", In("r3"), "--version", "1.2"}},
           {"rollback to 1.1", {"--rollback"}}}) {
    published.emplace_back(name, Publish(args));
    const size_t seen = runs_.size();
    waitForRuns(seen + 2);  // At least one whole run of each release.
  }
  stop_ = true;
  loop.join();
  watchA.join();
  watchB.join();
  // Each host, looked at thousands of times, never served half of a release.
  EXPECT_GT(looksA, 100u);
  EXPECT_GT(looksB, 100u);
  EXPECT_EQ(faultsA, std::set<std::string>{});
  EXPECT_EQ(faultsB, std::set<std::string>{});

  for (const auto& [name, run] : published) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  // Every run took a release whole: the one the host held when it started, or the next.
  ASSERT_GE(runs_.size(), 4u);
  std::set<std::string> taken;
  for (const UpdateRun& r : runs_) {
    ActionResult result;
    ASSERT_TRUE(DecodeJson(r.run.out, &result)) << r.run.out << r.run.err;
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(r.run.exitCode, 0) << r.run.err;
    EXPECT_TRUE(result.Version == r.before || result.Version == r.after)
        << result.Version << " after " << r.before << ", before " << r.after;
    taken.insert(result.Version);
  }
  EXPECT_EQ(taken, (std::set<std::string>{"1.0", "1.1", "1.2"}));
  EXPECT_EQ(runs_.back().after, "1.1");
  EXPECT_EQ(ReadWhole(In("game/TarnquillD2/data/realm.txt")), v2);
  EXPECT_EQ(ReadWhole(In("game/TarnquillD2/Tarnquill.dll")), "code 1");
  EXPECT_FALSE(fs::Exists(In("game/TarnquillD2/new in 1.2.txt")));
  EXPECT_FALSE(fs::Exists(In("game/TarnquillD2/retired.txt")));

  // The mirror serves the same release to a launcher of its own.
  MakeGameFolder(In("game-b"));
  const auto fromB = test::RunChild(Tqctl(),
                                    {"update", In("game-b"), "--manifest-url",
                                     nginxB_->Url("/manifest.json"), "--public-key", publicKey_},
                                    env_);
  EXPECT_EQ(fromB.exitCode, 0) << fromB.out << fromB.err;
  EXPECT_EQ(ReadWhole(In("game-b/TarnquillD2/data/realm.txt")), v2);
}

}  // namespace
}  // namespace tq
