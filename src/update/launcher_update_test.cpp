// The launcher's own update against a loopback server and a real launcher folder.
#include "update/launcher_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_launcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

const std::string kSite = kWebsiteURL;
const std::string kLauncherName = test::ProgramFileName("tarnquill-launcher");
const std::string kTqctlName = test::ProgramFileName("tqctl");
const std::string kStandIn = test::StandInLauncher();
// Both new programs are the stand-in, which answers the version it is told.
const std::string kNewLauncher = ReadWhole(kStandIn);
const std::string kNewTqctl = kNewLauncher;
// This text starts with neither the ELF mark nor "#!", so ModeFor gives it 0644, and its name
// keeps it out of the --version check.
const std::string kReadme = "Read me, version 0.2.0.\n";

// The folder, the server and the manifest entries are made afresh for each test. Update() runs the
// real updater against them, and Start() plays the later start of a program by calling
// ResumeLauncherSwap in this process, so most tests launch no window.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  // The order of the Serve calls matters: tests reach into files_ by index, where 1 is tqctl and 2
  // is the README. The launcher is listed first on purpose, so that seeing it fetched last proves
  // that Plan moved it. The bytes of same.txt match on both sides, so Fetch has to skip it.
  LauncherUpdateTest() {
    WriteTestFile(program_, "old launcher");
    WriteTestFile(In(kTqctlName), "old tqctl");
    WriteTestFile(In("same.txt"), "unchanged");
    WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
    Serve(kLauncherName, kNewLauncher);
    Serve(kTqctlName, kNewTqctl);
    Serve("docs/README.txt", kReadme);
    Serve("same.txt", "unchanged");
  }

  std::string In(std::string_view rel) const { return JoinPath({dir_, rel}); }

  /// Serves `content` as the launcher file `path` and lists it in the offered build.
  void Serve(const std::string& path, const std::string& content) {
    server_.Route("/launcher/" + path, content);
    // Digest and size are taken from `content` now. A test that later routes other bytes to the
    // same path gets a mismatch, because the entry keeps the old digest.
    files_.push_back({path, server_.Url("/launcher/" + path), Digest(content),
                      static_cast<int64_t>(content.size())});
  }

  // The linux-x64 build comes second, after an empty one for another platform, so the build must
  // be picked by its name and not its place. The release takes files_ as it is at the call, so a
  // test has to change files_ before calling this.
  LauncherRelease Offered(std::string version = "0.2.0") const {
    return {std::move(version), {{"windows-arm64", {}}, {"linux-x64", files_}}};
  }

  LauncherOutcome Update(const LauncherRelease& offered) {
    // Without this, events of an earlier call in the same test would be mixed into the checks on
    // the latest one.
    events_.clear();
    return UpdateLauncher(stop_, *client_, offered, self_,
                          [this](ProgressEvent e) { events_.push_back(std::move(e)); });
  }

  /// The launcher's folder as the test made it: nothing replaced.
  void ExpectUnchanged() {
    EXPECT_EQ(ReadWhole(program_), "old launcher");
    EXPECT_EQ(ReadWhole(In(kTqctlName)), "old tqctl");
    // The README is the one listed file whose folder does not exist beforehand, so this also shows
    // that a swap that was undone takes away the folder it made.
    EXPECT_FALSE(fs::Exists(In("docs")));
    EXPECT_EQ(ReadWhole(In("launcher-config.json")), "{\"d2Dir\": \"/games/d2\"}");
  }

  /// The launcher's folder after the swap: the new files in, the rest as it was.
  void ExpectSwapped() {
    EXPECT_EQ(ReadWhole(program_), kNewLauncher);
    EXPECT_EQ(ReadWhole(In(kTqctlName)), kNewTqctl);
    EXPECT_EQ(ReadWhole(In("docs/README.txt")), kReadme);
    EXPECT_EQ(ReadWhole(In("launcher-config.json")), "{\"d2Dir\": \"/games/d2\"}");
  }

  /// No staging folder is left.
  void ExpectStagingEmpty() { EXPECT_FALSE(fs::Exists(In(std::string(kLauncherStagingName)))); }

  /// The next start of a program of the folder, as `version`.
  SwapAtStart Start(Starter who, std::string_view version = "0.2.0") {
    // `version` is what the starting program claims to be, and is not read from its file. Pass the
    // old version when the old files are back, as the default stands for a program that was just
    // swapped in.
    return ResumeLauncherSwap(who == Starter::Window ? program_ : In(kTqctlName), version, who);
  }

  std::vector<std::string> Stages() const {
    std::vector<std::string> stages;
    // An event without a file keeps the trailing space, so the last stage of a good run reads
    // "ready ".
    for (const ProgressEvent& e : events_) stages.push_back(e.Stage + " " + e.File);
    return stages;
  }

  // Members are initialised in the order they are declared: dir_ needs tmp_, program_ needs dir_,
  // and self_ needs program_. Moving one above what it uses would read an unbuilt string.
  TempDir tmp_;
  const std::string dir_ = JoinPath({tmp_.path(), "Launcher"});
  const std::string program_ = JoinPath({dir_, kLauncherName});
  // The defaults describe a launcher that may replace itself and settles within Update(), so no
  // later start is needed. Tests about the window switch settle to WhenWindowUp first, and the
  // two-second limit keeps the hanging program's case short.
  RunningLauncher self_{.program = program_,
                        .version = "0.1.0",
                        .platform = "linux-x64",
                        .folder = LauncherFolder::Writable,
                        .trusted = true,
                        .settle = LauncherSettle::AtOnce,
                        .answerLimit = std::chrono::seconds(2)};
  ScopedEnv version_{"TQ_STAND_IN_VERSION", "0.2.0"};
  ScopedEnv answer_{"TQ_STAND_IN_ANSWER", std::nullopt};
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
  // What the release does not list stays, and a current file is not fetched.
  ExpectSwapped();
  // The manifest lists launcher, tqctl, README, same.txt. The stable partition moves the running
  // launcher to the end and keeps the rest in order, and same.txt is not asked for because its
  // digest matches already.
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/launcher/" + kTqctlName, "/launcher/docs/README.txt",
                                      "/launcher/" + kLauncherName}));
  // tqctl's swap is over once its programs answered in place.
  ExpectStagingEmpty();
  // Modes are compared only where the system keeps them. The programs need 0755, which Prove sets
  // on the staged files before the swap.
  if (test::HasPermissionBits()) {
    namespace sfs = std::filesystem;
    EXPECT_EQ(sfs::status(program_).permissions(), sfs::perms(0755));
    EXPECT_EQ(sfs::status(In(kTqctlName)).permissions(), sfs::perms(0755));
    EXPECT_EQ(sfs::status(In("docs/README.txt")).permissions(), sfs::perms(0644));
  }
  // The launcher's files show like any others, its own program last.
  std::vector<std::string> stages = Stages();
  // How many "downloading" events arrive is left open: one is looked for, then all are dropped so
  // that the rest can be compared exactly.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "downloading " + kTqctlName), stages.end());
  std::erase_if(stages, [](const std::string& s) { return s.starts_with("downloading "); });
  // same.txt is checked though it is not fetched. With four files the "checking" events carry 0,
  // 25, 50 and 75 percent, from i * 100 / count.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"checking " + kTqctlName, "checking docs/README.txt",
                                      "checking same.txt", "checking " + kLauncherName, "ready "}));
  EXPECT_EQ(events_.back(), (ProgressEvent{"ready", "", 0, 0, 100, "Launcher v0.2.0 installed."}));

  // Once in, the same release changes nothing.
  EXPECT_EQ(Update(Offered()).installed, "");
  // self_.version still says 0.1.0, so the offer still counts as newer. It is the files on disk
  // that stop the second run, and the count stays at the three requests of the first.
  EXPECT_EQ(server_.Requested().size(), 3u);
}

TEST_F(LauncherUpdateTest, NeverDowngradesAndLeavesALauncherWithoutABuildAlone) {
  LauncherRelease otherPlatform = Offered();
  // This drops linux-x64, the last build in the list, and leaves only windows-arm64, so no build
  // is found for self_.platform.
  otherPlatform.Platforms.pop_back();
  // "0.1" equals 0.1.0 and "0.2.0-beta" is not dotted whole numbers, so neither counts as newer
  // than 0.1.0. Each case ends at the first check in Run, which returns an empty outcome and sends
  // no event.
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
  // Run makes the staging folder only after the version check, the refusals and the plan, so its
  // absence shows that the run stopped before touching the disk.
  EXPECT_FALSE(fs::Exists(In(std::string(kLauncherStagingName))));
}

// A refusal is an answer for the player and not a failure: the notice carries no "was not
// installed" text, and nothing is asked of the server.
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
       In("Tarnquill-renamed.exe"), "Launcher v0.2.0 is available: get it from " + kSite},
  };
  // The folder is judged before the trust in the manifest, so the case with both a package folder
  // and an unsigned manifest gets the package manager's text. The renamed program needs no file on
  // disk, since only its path is compared with the listed targets.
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
    // Runs after the folder and the entries are set up anew, so it may change either. The index it
    // uses counts in the order launcher 0, tqctl 1, README 2.
    std::function<void()> spoil;
    std::string cause;  // What the notice ends with, after its fixed part.
    // False marks the cases that Plan refuses. It looks at the whole list before anything is
    // fetched, so one bad entry means that not even the good ones are requested.
    bool fetched;       // Whether anything was asked of the server.
  };
  // The case with wrong bytes serves as many of them as the entry lists, so the size fits and only
  // the digest can reject them.
  const Case cases[] = {
      {"a file the server does not have", [this] { files_[1].URL = server_.Url("/launcher/gone"); },
       "downloading " + kTqctlName + ": HTTP 404", true},
      {"a file whose bytes are not the listed ones",
       [this] { server_.Route("/launcher/" + kTqctlName, std::string(kNewTqctl.size(), 'x')); },
       "SHA-256 mismatch for " + kTqctlName + ": expected " + Digest(kNewTqctl), true},
      {"a file that cannot be moved in, after one that was",
       [this] {
         // "blocked" is a file, so no folder can be made for it: the swap fails there,
         // after tqctl went in, and puts tqctl back.
         WriteTestFile(In("blocked"), "in the way");
         // Listed last, but planned before the launcher: the order is tqctl, docs/README.txt,
         // blocked/notes.txt, launcher. The failure thus comes while the running program's own
         // file is still untouched.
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
       "launcher file \"" + kTqctlName + "\" has invalid SHA-256 \"abc\"", false},
      {"one file listed twice", [this] { files_.push_back(files_[1]); },
       "launcher file \"" + kTqctlName + "\" is listed twice", false},
      {"a folder where a file goes",
       [this] {
         Serve("notes", "notes");
         // An ASSERT inside a lambda leaves only the lambda, so a failure here is recorded but the
         // loop body goes on.
         ASSERT_TRUE(fs::MkdirAll(In("notes/x"), 0755));
       },
       "is no file that a launcher file could replace", false},
  };
  const std::string prefix = "Launcher v0.2.0 was not installed (this one keeps working): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases leave things behind, such as the file "blocked" or the folder "notes", so the folder,
    // the entries and the server's record are all reset. A request left over from an earlier case
    // would spoil the check on `fetched`.
    std::filesystem::remove_all(dir_);
    files_.clear();
    server_.Clear();
    WriteTestFile(program_, "old launcher");
    WriteTestFile(In(kTqctlName), "old tqctl");
    WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
    Serve(kLauncherName, kNewLauncher);
    Serve(kTqctlName, kNewTqctl);
    Serve("docs/README.txt", kReadme);
    c.spoil();

    const LauncherOutcome outcome = Update(Offered());
    EXPECT_EQ(outcome.installed, "");
    EXPECT_TRUE(outcome.notice.starts_with(prefix)) << outcome.notice;
    // The search starts after the fixed prefix and accepts more text behind the cause, because a
    // cause such as the failed mkdir goes on with details that are not spelled out here.
    EXPECT_NE(outcome.notice.find(c.cause, prefix.size()), std::string::npos) << outcome.notice;
    ExpectUnchanged();
    ExpectStagingEmpty();
    EXPECT_EQ(server_.Requested().empty(), !c.fetched);
    // back() on an empty vector is undefined, so the test must stop here if no event came.
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().Stage, "error");
    EXPECT_EQ(events_.back().Message, outcome.notice);
  }
}

TEST_F(LauncherUpdateTest, LeftoversGoAtTheNextStartUnlessARunHoldsThem) {
  const std::string staging = In(std::string(kLauncherStagingName));
  auto start = [this] { return Start(Starter::Window, "0.1.0"); };
  EXPECT_EQ(start().notice, "");
  EXPECT_FALSE(fs::Exists(staging));  // Nothing is made where nothing was.

  // There is no swap.json beside these files, so they belong to no swap that could be resumed or
  // undone, and the next start may clear them.
  WriteTestFile(JoinPath({staging, "old", kLauncherName}), "the program that ran");
  WriteTestFile(JoinPath({staging, "new", "docs", ".tq-0123456789abcdef.download.tmp"}), "part");
  {
    auto held = FileLock::TryAcquire(JoinPath({staging, "update.lock"}));
    // Two things are checked: that the attempt did not fail, and that it got the lock. A null
    // pointer means that someone else holds it.
    ASSERT_TRUE(held && *held);
    start();
    EXPECT_EQ(Entries(staging), (std::vector<std::string>{"new", "old", "update.lock"}));
  }
  // The lock was released when `held` went out of scope above, so the same call that left the
  // files alone now removes them.
  start();
  EXPECT_FALSE(fs::Exists(staging));
  ExpectUnchanged();
}

// tqctl at 0.1.0 beside a launcher at 0.3.0 (a build that carried no tqctl, or a copy by
// hand) once replaced both with a valid 0.2.0 entry: it compared its own version only.
TEST_F(LauncherUpdateTest, TheOtherProgramAtTheOfferedVersionOrAboveKeepsThePairFromGoingBack) {
  // With tqctl as the running program, ProgramAhead skips tqctl's own file and reads the version
  // mark in the launcher beside it.
  self_.program = In(kTqctlName);
  // An equal version stops the update as well as a higher one: 0.2.0 is not newer than 0.2.0, so
  // the file counts as ahead. Run then only logs the reason, which is why the notice stays empty.
  for (const char* beside : {"0.3.0", "0.2.0"}) {
    SCOPED_TRACE(beside);
    const std::string newer = std::string("a launcher\0") + kVersionMarkPrefix + beside + '\0';
    WriteTestFile(program_, newer);
    const LauncherOutcome outcome = Update(Offered());
    EXPECT_EQ(outcome.installed, "");
    EXPECT_EQ(outcome.notice, "");
    EXPECT_EQ(ReadWhole(program_), newer);
    EXPECT_EQ(ReadWhole(In(kTqctlName)), "old tqctl");
    EXPECT_TRUE(server_.Requested().empty());
  }
  // A launcher whose file carries no version (one built before they did) is older.
  WriteTestFile(program_, "old launcher");
  EXPECT_EQ(Update(Offered()).installed, "0.2.0");
  ExpectSwapped();
}

// Prove runs the staged programs before the swap. tqctl comes first because the running launcher
// is planned last, so the notice names tqctl although both programs would give the same bad
// answer.
TEST_F(LauncherUpdateTest, ANewProgramThatDoesNotAnswerItsVersionIsNeverSwappedIn) {
  const struct {
    const char* name;
    std::optional<std::string> answer;
    std::string version;
    std::string cause;
  } cases[] = {
      {"one that exits 1", "exit", "0.2.0", "to --version (exit status 1)"},
      {"one that is another version", std::nullopt, "0.3.0", "to --version (it said \"0.3.0\")"},
      {"one that hangs", "hang", "0.2.0", "did not answer within 2 s"},
  };
  const std::string prefix = "Launcher v0.2.0 was not installed (this one keeps working): ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables must be set before Update(), as the child processes start inside it. They go
    // back to the fixture's values at the end of each round.
    ScopedEnv answer("TQ_STAND_IN_ANSWER", c.answer);
    ScopedEnv version("TQ_STAND_IN_VERSION", c.version);
    const LauncherOutcome outcome = Update(Offered());
    EXPECT_EQ(outcome.installed, "");
    EXPECT_TRUE(outcome.notice.starts_with(prefix + "the new " + kTqctlName +
                                           " did not answer its version 0.2.0"))
        << outcome.notice;
    EXPECT_NE(outcome.notice.find(c.cause), std::string::npos) << outcome.notice;
    ExpectUnchanged();
    ExpectStagingEmpty();
  }
}

TEST_F(LauncherUpdateTest, TheOldFilesStayUntilTheNewWindowHasComeUp) {
  self_.settle = LauncherSettle::WhenWindowUp;
  EXPECT_EQ(Update(Offered()).installed, "0.2.0");
  ExpectSwapped();
  const std::string staging = In(std::string(kLauncherStagingName));
  // With WhenWindowUp a successful Run leaves the staging folder in place. The copies under "old"
  // are what a rollback would put back, so nothing may clear them before the window's mark.
  EXPECT_EQ(ReadWhole(JoinPath({staging, "old", kLauncherName})), "old launcher");
  // Neither tqctl nor another run settles it: the window proves itself.
  EXPECT_FALSE(Start(Starter::Tool).onTrial);
  // The version is newer, but the journal of the first swap is not in the state "rolledBack", so
  // Run returns early with nothing fetched or removed.
  EXPECT_EQ(Update(Offered("0.3.0")).installed, "");
  EXPECT_TRUE(fs::Exists(JoinPath({staging, "old", kLauncherName})));

  // This start has to come before the marks below: it puts the new version on trial, and
  // MarkLauncherGood then ends the trial.
  EXPECT_TRUE(Start(Starter::Window).onTrial);
  EXPECT_EQ(MarkLauncherGood(dir_, "0.1.0"), "");  // Only the new version marks.
  EXPECT_EQ(MarkLauncherGood(dir_, "0.2.0"), "Launcher updated to v0.2.0.");
  ExpectSwapped();
  ExpectStagingEmpty();
  EXPECT_EQ(Start(Starter::Window).notice, "");
}

TEST_F(LauncherUpdateTest, AWindowThatDidNotComeUpGoesBackToTheOldFilesAtTheNextStart) {
  self_.settle = LauncherSettle::WhenWindowUp;
  EXPECT_EQ(Update(Offered()).installed, "0.2.0");
  EXPECT_TRUE(Start(Starter::Window).onTrial);  // Killed, or crashed, before its mark.

  // A second start with no mark in between counts as proof that the first did not come up. The
  // files go back at once, but the process that did it is still the new version, so it is told to
  // restart.
  const SwapAtStart again = Start(Starter::Window);
  EXPECT_TRUE(again.restart);
  ExpectUnchanged();
  // The old launcher that starts then tells the player once.
  const std::string line =
      "Launcher v0.2.0 was rolled back (this one keeps working): its window did not come up; "
      "tell the mod team";
  EXPECT_EQ(Start(Starter::Window, "0.1.0").notice, line);
  EXPECT_EQ(Start(Starter::Window, "0.1.0").notice, "");
  ExpectUnchanged();
  // That version is not installed again, and the player hears why; a newer one is.
  const LauncherOutcome offeredAgain = Update(Offered());
  EXPECT_EQ(offeredAgain.installed, "");
  // The rolled-back journal outlives the notice shown at start. Offered 0.2.0 is not newer than
  // the journal's 0.2.0, so Run returns the stored text without a request, and the count stays at
  // three from the first install.
  EXPECT_EQ(offeredAgain.notice, line);
  EXPECT_TRUE(server_.Requested().size() == 3u);
  ExpectUnchanged();
  ScopedEnv newer("TQ_STAND_IN_VERSION", "0.2.1");
  EXPECT_EQ(Update(Offered("0.2.1")).installed, "0.2.1");
  EXPECT_TRUE(Start(Starter::Window, "0.2.1").onTrial);
  EXPECT_EQ(MarkLauncherGood(dir_, "0.2.1"), "Launcher updated to v0.2.1.");
  ExpectStagingEmpty();
}

// Unlike the tests that only call Start(), this one launches the swapped-in program as a real
// child while the old side watches it.
TEST_F(LauncherUpdateTest, TheOldWindowRollsBackANewOneThatEndsBeforeComingUp) {
  self_.settle = LauncherSettle::WhenWindowUp;
  for (const bool comesUp : {false, true}) {
    SCOPED_TRACE(comesUp ? "a new launcher that comes up" : "one that ends before");
    std::filesystem::remove_all(dir_);
    WriteTestFile(program_, "old launcher");
    WriteTestFile(In(kTqctlName), "old tqctl");
    WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
    ASSERT_EQ(Update(Offered()).installed, "0.2.0");
    ScopedEnv up("TQ_STAND_IN_COME_UP", comesUp ? std::nullopt : std::optional<std::string>("no"));
    auto started = ChildProgram::Start(program_, {}, "", ChildProgram::Output::Discard);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(RolledBackAfterStart(dir_, **started, std::chrono::seconds(20)), !comesUp);
    if (comesUp) {
      ExpectSwapped();
      ExpectStagingEmpty();
    } else {
      ExpectUnchanged();
      // The reason holds the child's exit status, which tells this rollback apart from one found
      // only at the next start.
      EXPECT_NE(Start(Starter::Window, "0.1.0")
                    .notice.find("it ended before its window came up "
                                 "(exit status 3)"),
                std::string::npos);
    }
  }
}

// Each step of a swap, then a kill: the stand-in swaps staged files and ends at once
// after step `stop`, and the next start of either program finds the pair at one
// version, the old one unless the swap was complete.
TEST_F(LauncherUpdateTest, AKillAtAnyStepOfTheSwapLeavesOneVersionOfThePair) {
  // The same order that Plan gives when the window runs the update, with its own program last. The
  // step numbers used below depend on it.
  const std::vector<std::string> paths = {kTqctlName, "docs/README.txt", kLauncherName};
  const std::string staging = In(std::string(kLauncherStagingName));
  // Files move in at steps 2, 3 and 4, one for each path. A kill after step 1 finds none of them
  // in, and after step 5 the swap is complete.
  for (int stop = 1; stop <= 5; ++stop) {
    for (const Starter who : {Starter::Tool, Starter::Window}) {
      SCOPED_TRACE("killed after step " + std::to_string(stop) +
                   (who == Starter::Tool ? ", then tqctl starts" : ", then the window starts"));
      std::filesystem::remove_all(dir_);
      WriteTestFile(program_, "old launcher");
      WriteTestFile(In(kTqctlName), "old tqctl");
      WriteTestFile(In("launcher-config.json"), "{\"d2Dir\": \"/games/d2\"}");
      WriteTestFile(JoinPath({staging, "new", kTqctlName}), kNewTqctl);
      WriteTestFile(JoinPath({staging, "new", "docs", "README.txt"}), kReadme);
      WriteTestFile(JoinPath({staging, "new", kLauncherName}), kNewLauncher);
      std::vector<std::string> args = {"swap", dir_, "0.2.0", "0.1.0", std::to_string(stop)};
      args.insert(args.end(), paths.begin(), paths.end());
      const test::ChildRun run = test::RunChild(kStandIn, args);
      ASSERT_EQ(run.exitCode, 9) << run.err;

      // The program that starts is the new version once its file was moved in (tqctl
      // at step 2, the window at step 4); going back, it has the old one start.
      const bool isNew = stop >= (who == Starter::Tool ? 2 : 4);
      // After step 3, for example, tqctl is new already (3 >= 2) while the window's file is still
      // old (3 < 4). So tqctl has to go back and restart, and the window, being the old version,
      // just carries on.
      const SwapAtStart at = Start(who, isNew ? "0.2.0" : "0.1.0");
      if (stop < 5) {
        ExpectUnchanged();
        EXPECT_EQ(at.restart, isNew);
        if (at.restart) {
          EXPECT_NE(Start(who, "0.1.0").notice, "");
        }
        ExpectStagingEmpty();
      } else {
        ExpectSwapped();
        // A complete swap is put on trial by the window only. tqctl leaves it as it is, since it
        // cannot show that a window comes up.
        EXPECT_EQ(at.onTrial, who == Starter::Window);
      }
    }
  }
}

// On Windows the running program's file is renamed aside before the new one moves in.
// A kill between the two leaves no file of that name: the next start of the other
// program puts the old one back.
TEST_F(LauncherUpdateTest, AKillBetweenMovingTheOldProgramAsideAndTheNewOneInIsRepaired) {
  const std::string staging = In(std::string(kLauncherStagingName));
  WriteTestFile(JoinPath({staging, "new", kLauncherName}), kNewLauncher);
  ASSERT_TRUE(fs::MkdirAll(JoinPath({staging, "old"}), 0755));
  // Moving the file and not copying it leaves program_ without a file, which is the state after
  // the first of the two renames.
  ASSERT_TRUE(fs::Rename(program_, JoinPath({staging, "old", kLauncherName})));
  // The journal is what tells the next start that a swap was under way, from which version to
  // which, and which files it concerned. Without it the folder would look like mere leftovers.
  SwapJournal journal{.State = "swapping",
                      .Version = "0.2.0",
                      .From = "0.1.0",
                      .Starts = 0,
                      .Files = {{kLauncherName, true}},
                      .Notice = ""};
  Write(JoinPath({staging, "swap.json"}), ToJson(journal));
  ASSERT_FALSE(fs::Exists(program_));

  // tqctl has to do the repair, as the window's program has no file to start from. The version is
  // not barred as a rolled-back one is: the staging folder goes, and its journal with it, so a
  // later update may install 0.2.0.
  EXPECT_EQ(Start(Starter::Tool).notice,
            "Launcher v0.2.0 was not installed (this one keeps working): its installation was "
            "cut short; the next update tries again");
  ExpectUnchanged();
  ExpectStagingEmpty();
}

}  // namespace
}  // namespace tq
