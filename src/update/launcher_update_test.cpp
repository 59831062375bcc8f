// The launcher's own update against a loopback server and a real launcher folder.
#include "update/launcher_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/build_config.h"
#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

const std::string kSite = kWebsiteURL;
const std::string kNewLauncher = "#!/bin/sh\necho the new launcher\n";
const std::string kNewTqctl =
    "\x7f"
    "ELF the new tqctl";
const std::string kReadme = "Read me, version 0.2.0.\n";

class LauncherUpdateTest : public ::testing::Test {
 protected:
  LauncherUpdateTest() {
    WriteTestFile(program_, "old launcher");
    WriteTestFile(In("tqctl"), "old tqctl");
    WriteTestFile(In("same.txt"), "unchanged");
    WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
    Serve("tarnquill-launcher", kNewLauncher);
    Serve("tqctl", kNewTqctl);
    Serve("docs/README.txt", kReadme);
    Serve("same.txt", "unchanged");
  }

  std::string In(std::string_view rel) const { return JoinPath({dir_, rel}); }

  /// Serves `content` as the launcher file `path` and lists it in the offered build.
  void Serve(const std::string& path, const std::string& content) {
    server_.Route("/launcher/" + path, content);
    files_.push_back({path, server_.Url("/launcher/" + path), Digest(content),
                      static_cast<int64_t>(content.size())});
  }

  LauncherRelease Offered(std::string version = "0.2.0") const {
    return {std::move(version), {{"windows-arm64", {}}, {"linux-x64", files_}}};
  }

  LauncherOutcome Update(const LauncherRelease& offered) {
    events_.clear();
    return UpdateLauncher(stop_, *client_, offered, self_,
                          [this](ProgressEvent e) { events_.push_back(std::move(e)); });
  }

  /// The launcher's folder as the test made it: nothing replaced.
  void ExpectUnchanged() {
    EXPECT_EQ(ReadWhole(program_), "old launcher");
    EXPECT_EQ(ReadWhole(In("tqctl")), "old tqctl");
    EXPECT_FALSE(fs::Exists(In("docs")));
    EXPECT_EQ(ReadWhole(In("launcher-config.json")), "{\"d2Dir\": \"/games/d2\"}");
  }

  /// The staging folder holds no file of a run any more.
  void ExpectStagingEmpty() {
    const std::string staging = In(std::string(kLauncherStagingName));
    if (fs::Exists(staging)) {
      EXPECT_EQ(Entries(staging), std::vector<std::string>{"update.lock"});
    }
  }

  std::vector<std::string> Stages() const {
    std::vector<std::string> stages;
    for (const ProgressEvent& e : events_) stages.push_back(e.Stage + " " + e.File);
    return stages;
  }

  TempDir tmp_;
  const std::string dir_ = JoinPath({tmp_.path(), "Launcher"});
  const std::string program_ = JoinPath({dir_, "tarnquill-launcher"});
  RunningLauncher self_{.program = program_,
                        .version = "0.1.0",
                        .platform = "linux-x64",
                        .folder = LauncherFolder::Writable,
                        .trusted = true};
  test::RouteServer server_;
  std::vector<ManifestFile> files_;
  CancelContext stop_;
  std::shared_ptr<HttpClient> client_ =
      NewHttpClient({.timeout = std::chrono::seconds(30), .caFile = {}});
  std::vector<ProgressEvent> events_;
};

TEST_F(LauncherUpdateTest, ReplacesItsFilesWithTheNewerVerifiedOnesItsOwnProgramLast) {
  const LauncherOutcome outcome = Update(Offered());
  EXPECT_EQ(outcome.notice, "");
  EXPECT_EQ(outcome.installed, "0.2.0");
  EXPECT_EQ(ReadWhole(program_), kNewLauncher);
  EXPECT_EQ(ReadWhole(In("tqctl")), kNewTqctl);
  EXPECT_EQ(ReadWhole(In("docs/README.txt")), kReadme);
  // What the release does not list stays, and a current file is not fetched.
  EXPECT_EQ(ReadWhole(In("launcher-config.json")), "{\"d2Dir\": \"/games/d2\"}");
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/launcher/tqctl", "/launcher/docs/README.txt",
                                      "/launcher/tarnquill-launcher"}));
  ExpectStagingEmpty();
  if (test::HasPermissionBits()) {
    namespace sfs = std::filesystem;
    EXPECT_EQ(sfs::status(program_).permissions(), sfs::perms(0755));
    EXPECT_EQ(sfs::status(In("tqctl")).permissions(), sfs::perms(0755));
    EXPECT_EQ(sfs::status(In("docs/README.txt")).permissions(), sfs::perms(0644));
  }
  // The launcher's files show like any others, its own program last.
  std::vector<std::string> stages = Stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "downloading tqctl"), stages.end());
  std::erase_if(stages, [](const std::string& s) { return s.starts_with("downloading "); });
  EXPECT_EQ(stages, (std::vector<std::string>{"checking tqctl", "checking docs/README.txt",
                                              "checking same.txt", "checking tarnquill-launcher",
                                              "ready "}));
  EXPECT_EQ(events_.back(), (ProgressEvent{"ready", "", 0, 0, 100, "Launcher v0.2.0 installed."}));

  // Once in, the same release changes nothing.
  EXPECT_EQ(Update(Offered()).installed, "");
  EXPECT_EQ(server_.Requested().size(), 3u);
}

TEST_F(LauncherUpdateTest, NeverDowngradesAndLeavesALauncherWithoutABuildAlone) {
  LauncherRelease otherPlatform = Offered();
  otherPlatform.Platforms.pop_back();
  const struct {
    const char* name;
    LauncherRelease offered;
  } cases[] = {
      {"the same version", Offered("0.1.0")},
      {"the same version written shorter", Offered("0.1")},
      {"an older version", Offered("0.0.9")},
      {"a version that does not read", Offered("0.2.0-beta")},
      {"no build for this platform", otherPlatform},
      {"no launcher at all", LauncherRelease{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Update(c.offered).installed, "");
    EXPECT_EQ(Update(c.offered).notice, "");
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_TRUE(server_.Requested().empty());
  ExpectUnchanged();
  EXPECT_FALSE(fs::Exists(In(std::string(kLauncherStagingName))));
}

TEST_F(LauncherUpdateTest, TellsWhereTheNewLauncherIsWhenItMayNotReplaceItself) {
  const struct {
    const char* name;
    bool trusted;
    LauncherFolder folder;
    std::string program;
    std::string notice;
  } cases[] = {
      {"a manifest no release key signed", false, LauncherFolder::Writable, program_,
       "Launcher v0.2.0 is available: get it from " + kSite},
      {"the package manager's folder", true, LauncherFolder::PackageManaged, program_,
       "Launcher v0.2.0 is available: update its package with your system's package manager, "
       "or get it from " +
           kSite},
      {"the package manager's folder, with a manifest no release key signed", false,
       LauncherFolder::PackageManaged, program_,
       "Launcher v0.2.0 is available: update its package with your system's package manager, "
       "or get it from " +
           kSite},
      {"a folder it may not write", true, LauncherFolder::NotWritable, program_,
       "Launcher v0.2.0 is available: this launcher cannot replace itself in " + dir_ +
           ", which it may not write; get it from " + kSite},
      {"a program of a name the release does not have", true, LauncherFolder::Writable,
       In("Tarnquill.exe"), "Launcher v0.2.0 is available: get it from " + kSite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    self_.trusted = c.trusted;
    self_.folder = c.folder;
    self_.program = c.program;
    const LauncherOutcome outcome = Update(Offered());
    EXPECT_EQ(outcome.notice, c.notice);
    EXPECT_EQ(outcome.installed, "");
  }
  EXPECT_TRUE(server_.Requested().empty());
  ExpectUnchanged();
  EXPECT_FALSE(fs::Exists(In(std::string(kLauncherStagingName))));
}

TEST_F(LauncherUpdateTest, AFailedStepLeavesTheOldLauncherWorkingAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;  // What the notice ends with, after its fixed part.
    bool fetched;       // Whether anything was asked of the server.
  };
  const Case cases[] = {
      {"a file the server does not have", [this] { files_[1].URL = server_.Url("/launcher/gone"); },
       "downloading tqctl: HTTP 404", true},
      {"a file whose bytes are not the listed ones",
       [this] { server_.Route("/launcher/tqctl", std::string(kNewTqctl.size(), 'x')); },
       "SHA-256 mismatch for tqctl: expected " + Digest(kNewTqctl), true},
      {"a file that cannot be moved in, after one that was",
       [this] {
         // "blocked" is a file, so no folder can be made for it: the swap fails there,
         // after tqctl went in, and puts tqctl back.
         WriteTestFile(In("blocked"), "in the way");
         Serve("blocked/notes.txt", "notes");
       },
       "installing blocked/notes.txt: mkdir ", true},
      {"a path that leaves the launcher's folder", [this] { files_[2].Path = "../outside.txt"; },
       "launcher file \"../outside.txt\": ", false},
      {"a path into the launcher's own staging folder",
       [this] { files_[2].Path = ".tq-launcher-update/old/tqctl"; },
       "launcher file \".tq-launcher-update/old/tqctl\": manifest path is reserved for the "
       "launcher",
       false},
      {"a digest that is no SHA-256", [this] { files_[1].SHA256 = "abc"; },
       "launcher file \"tqctl\" has invalid SHA-256 \"abc\"", false},
      {"one file listed twice", [this] { files_.push_back(files_[1]); },
       "launcher file \"tqctl\" is listed twice", false},
      {"a folder where a file goes",
       [this] {
         Serve("notes", "notes");
         ASSERT_TRUE(fs::MkdirAll(In("notes/x"), 0755));
       },
       "is no file that a launcher file could replace", false},
  };
  const std::string prefix = "Launcher v0.2.0 was not installed (this one keeps working): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    files_.clear();
    server_.Clear();
    WriteTestFile(program_, "old launcher");
    WriteTestFile(In("tqctl"), "old tqctl");
    WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
    Serve("tarnquill-launcher", kNewLauncher);
    Serve("tqctl", kNewTqctl);
    Serve("docs/README.txt", kReadme);
    c.spoil();

    const LauncherOutcome outcome = Update(Offered());
    EXPECT_EQ(outcome.installed, "");
    EXPECT_TRUE(outcome.notice.starts_with(prefix)) << outcome.notice;
    EXPECT_NE(outcome.notice.find(c.cause, prefix.size()), std::string::npos) << outcome.notice;
    ExpectUnchanged();
    ExpectStagingEmpty();
    EXPECT_EQ(server_.Requested().empty(), !c.fetched);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().Stage, "error");
    EXPECT_EQ(events_.back().Message, outcome.notice);
  }
}

TEST_F(LauncherUpdateTest, LeftoversGoAtTheNextStartUnlessARunHoldsThem) {
  const std::string staging = In(std::string(kLauncherStagingName));
  RemoveLauncherLeftovers(dir_);
  EXPECT_FALSE(fs::Exists(staging));  // Nothing is made where nothing was.

  WriteTestFile(JoinPath({staging, "old", "tarnquill-launcher"}), "the program that ran");
  WriteTestFile(JoinPath({staging, "new", "docs", ".tq-0123456789abcdef.download.tmp"}), "part");
  {
    auto held = FileLock::TryAcquire(JoinPath({staging, "update.lock"}));
    ASSERT_TRUE(held && *held);
    RemoveLauncherLeftovers(dir_);
    EXPECT_EQ(Entries(staging), (std::vector<std::string>{"new", "old", "update.lock"}));
  }
  RemoveLauncherLeftovers(dir_);
  EXPECT_EQ(Entries(staging), std::vector<std::string>{"update.lock"});
  ExpectUnchanged();
}

}  // namespace
}  // namespace tq
