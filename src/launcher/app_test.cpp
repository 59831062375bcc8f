#include "launcher/app.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "launcher/config.h"
#include "launcher/update_action.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "release/path_rules.h"
#include "tests/support/game_folder.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_home.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// The realm probed when the local server is off: resolved from the hosts file only.
constexpr const char* kTestRealm = "localhost";

std::string Sha(std::string_view data) { return Sha256Hex(data); }

// A release served on loopback: the manifest at /manifest.json and its files.
class ReleaseServer {
 public:
  std::string ManifestURL() const { return server_.Url("/manifest.json"); }

  /// Publishes a release with `files` (path -> content); `missing` paths are listed
  /// but answer 404.
  void Publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::vector<std::string>& missing = {}) {
    Manifest m;
    m.Version = version;
    m.News = {{"2026-12-01", "Patch " + version, "Notes & fixes"}};
    for (const auto& [path, content] : files) {
      m.Files.push_back({path, server_.Url("/files/" + path), Sha(content),
                         static_cast<int64_t>(content.size())});
    }
    server_.Clear();
    for (const auto& [path, content] : files) {
      if (std::find(missing.begin(), missing.end(), path) == missing.end())
        server_.Route("/files/" + path, content);
    }
    server_.Route("/manifest.json", ToJson(m));
  }

  std::vector<std::string> Requested() { return server_.Requested(); }

 private:
  test::RouteServer server_;
};

class LauncherAppTest : public ::testing::Test {
 protected:
  std::string In(std::string_view rel) { return JoinPath({root_.path(), rel}); }

  std::unique_ptr<LauncherApp> Make(const std::string& exeDir) {
    return std::make_unique<LauncherApp>(
        exeDir, [this](ProgressEvent e) { events_.push_back(std::move(e)); }, kTestRealm);
  }

  // Every file under the test folder, to prove that start-up writes nothing.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static Config Local(std::string d2Dir) {
    Config c = DefaultConfig();
    c.D2Dir = std::move(d2Dir);
    c.LocalServer = true;
    return c;
  }

  static Config Read(const std::string& path) {
    auto [c, err] = LoadConfig(path);
    EXPECT_FALSE(err) << err->message();
    return c;
  }

  TempDir root_;
  ScopedUserHome home_;  // No fixed candidate and no settings of the user's.
  ScopedEnv manifest_{"TQ_MANIFEST_URL", std::nullopt};
  std::vector<ProgressEvent> events_;
};

TEST_F(LauncherAppTest, WithoutSettingsOrGameFolderSavesBesideTheExecutable) {
  const std::string exe = In("launcher");
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  auto app = Make(exe);
  const LauncherState s = app->SaveConfig(Local(""));
  EXPECT_EQ(s.Config, Local(""));
  EXPECT_EQ(s.Version, "0.1.0");
  EXPECT_FALSE(s.Validation.Valid);
  EXPECT_EQ(Read(JoinPath({exe, "launcher-config.json"})), Local(""));
}

TEST_F(LauncherAppTest, ChoosesTheSettingsFileByTheGameFolderItNames) {
  const std::string exe = In("launcher"), x = In("x"), y = In("y");
  const std::string exeFile = JoinPath({exe, "launcher-config.json"});
  const std::string xFile = JoinPath({x, "TarnquillD2", "launcher-config.json"});
  const std::string yFile = JoinPath({y, "TarnquillD2", "launcher-config.json"});
  MakeGameFolder(x);
  MakeGameFolder(y);

  struct Case {
    const char* name;
    std::optional<Config> xSettings;  // The file in X's mod folder, if any.
    Config want;
  } cases[] = {
      {"mod folder has no file", std::nullopt, Local(x)},
      {"mod folder names Y", Config{y, false, true, true, true, ""},
       Config{y, false, true, true, true, ""}},
      {"mod folder names no folder", Config{"", false, true, true, true, ""}, Local(x)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveConfig(exeFile, Local(x)));
    (void)fs::Remove(xFile);  // Not there yet in the first case.
    if (c.xSettings) {
      ASSERT_TRUE(SaveConfig(xFile, *c.xSettings));
    }
    const auto before = Tree();
    auto app = Make(exe);
    EXPECT_EQ(Tree(), before);  // Nothing is written at start.

    EXPECT_EQ(app->GetState().Config, c.want);
    // Saves go to X's mod folder, never back beside the executable, until a save
    // names another folder.
    Config changed = c.want;
    changed.Windowed = !changed.Windowed;
    changed.D2Dir = "";
    app->SaveConfig(changed);
    EXPECT_EQ(Read(xFile), changed);
    EXPECT_EQ(Read(exeFile), Local(x));
    changed.D2Dir = y;
    app->SaveConfig(changed);
    EXPECT_EQ(Read(yFile), changed);
    (void)fs::Remove(yFile);  // Each case starts without it.
  }
}

TEST_F(LauncherAppTest, DetectsTheGameFolderWithoutWritingAnything) {
  const std::string game = In("game"), exe = In("game/launcher");
  MakeGameFolder(game);
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  const auto before = Tree();
  auto app = Make(exe);
  EXPECT_EQ(Tree(), before);

  Config c = Local(game);
  app->SaveConfig(c);
  EXPECT_EQ(Read(JoinPath({game, "TarnquillD2", "launcher-config.json"})), c);
  EXPECT_FALSE(fs::Exists(JoinPath({exe, "launcher-config.json"})));
}

TEST_F(LauncherAppTest, RemembersTheGameFolderAcrossARestartFromOutsideIt) {
  const std::string exe = In("downloads/launcher"), game = In("games/d2");
  const std::string typo = In("games/d2x");
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  MakeGameFolder(game);
  Config chosen = Local(game);
  chosen.Windowed = true;
  chosen.NoSound = true;
  Make(exe)->SaveConfig(chosen);
  EXPECT_EQ(Read(home_.UserSettingsFile()), chosen);
  EXPECT_FALSE(fs::Exists(JoinPath({exe, "launcher-config.json"})));
  EXPECT_EQ(Make(exe)->GetState().Config, chosen);

  // A folder that is no game folder gets nothing made in it; its settings wait in the
  // user's folder, and the mod folder keeps the last valid ones.
  Config mistyped = chosen;
  mistyped.D2Dir = typo;
  mistyped.LocalServer = false;
  auto app = Make(exe);
  EXPECT_EQ(app->SaveConfig(mistyped).Config, mistyped);
  EXPECT_FALSE(fs::Exists(typo));
  EXPECT_EQ(Read(home_.UserSettingsFile()), mistyped);
  EXPECT_EQ(Read(JoinPath({game, "TarnquillD2", "launcher-config.json"})), chosen);
  EXPECT_EQ(Make(exe)->GetState().Config, mistyped);

  // A remembered folder that is no game folder gives way to one that detection finds;
  // the options stay.
  const std::string other = In("other"), inside = In("other/launcher");
  MakeGameFolder(other);
  ASSERT_TRUE(fs::MkdirAll(inside, 0755));
  Config found = mistyped;
  found.D2Dir = other;
  EXPECT_EQ(Make(inside)->GetState().Config, found);

  app->SaveConfig(chosen);
  EXPECT_EQ(Read(home_.UserSettingsFile()), chosen);
}

TEST_F(LauncherAppTest, AnInstalledLauncherKeepsItsSettingsInTheUsersFolder) {
  // A folder that does not exist cannot be written either; /usr/bin is the system's
  // even for a user who may write there.
  std::vector<std::string> installed = {In("no-such-folder/bin")};
  if (NativePathStyle() == PathStyle::Posix) installed.push_back("/usr/bin");
  for (const std::string& exe : installed) {
    SCOPED_TRACE(exe);
    (void)fs::Remove(home_.UserSettingsFile());
    Config c = Local("");
    c.Windowed = true;
    Make(exe)->SaveConfig(c);
    EXPECT_EQ(Read(home_.UserSettingsFile()), c);
    EXPECT_FALSE(fs::Exists(JoinPath({exe, "launcher-config.json"})));
    EXPECT_EQ(Make(exe)->GetState().Config, c);
  }
}

TEST_F(LauncherAppTest, SaveKeepsWhatOnlyTheSettingsFileSetsAndShowsUnwritableSettings) {
  const std::string exe = In("launcher"), game = In("game");
  MakeGameFolder(game);
  Config stored = Local(game);
  stored.ManifestURL = "https://stored/m.json";
  stored.ParallelDownloads = 2;
  ASSERT_TRUE(SaveConfig(JoinPath({exe, "launcher-config.json"}), stored));
  auto app = Make(exe);

  Config given = Local(game);
  given.NoSound = true;
  given.ManifestURL = "https://given/m.json";
  const LauncherState s = app->SaveConfig(given);
  EXPECT_EQ(s.Config.ManifestURL, "https://stored/m.json");
  EXPECT_EQ(s.Config.ParallelDownloads, 2);
  const Config saved = Read(JoinPath({game, "TarnquillD2", "launcher-config.json"}));
  EXPECT_EQ(saved.ManifestURL, "https://stored/m.json");
  EXPECT_EQ(saved.ParallelDownloads, 2);
  EXPECT_TRUE(s.Validation.Valid);

  // A file where the mod folder should be: the save fails, the new settings still show.
  const std::string blocked = In("blocked");
  MakeGameFolder(blocked);
  WriteTestFile(JoinPath({blocked, "TarnquillD2"}));
  given.D2Dir = blocked;
  given.Windowed = true;
  const LauncherState after = app->SaveConfig(given);
  EXPECT_EQ(after.Config.D2Dir, blocked);
  EXPECT_TRUE(after.Config.Windowed);
  EXPECT_EQ(app->GetState().Config, after.Config);
}

TEST_F(LauncherAppTest, ProbesLoopbackForTheLocalServerAndTheLiveRealmOtherwise) {
  auto app = Make(In("launcher"));
  app->SaveConfig(Local(""));
  RealmStatus st = app->CheckStatus();
  EXPECT_EQ(st.Host, "127.0.0.1");
  EXPECT_EQ(st.Port, 6112);
  EXPECT_EQ(app->GetState().Status.Host, "127.0.0.1");

  Config live = Local("");
  live.LocalServer = false;
  EXPECT_EQ(app->SaveConfig(live).Status.Host, kTestRealm);
  EXPECT_EQ(app->CheckStatus().Host, kTestRealm);
}

class LauncherActionsTest : public LauncherAppTest {
 protected:
  void SetUp() override {
    MakeGameFolder(game_);
    ASSERT_TRUE(SaveConfig(JoinPath({exe_, "launcher-config.json"}), Local(game_)));
  }

  std::string ModFile(std::string_view rel) { return JoinPath({game_, "TarnquillD2", rel}); }

  // A stand-in client that writes its working folder and arguments to a file.
  std::string InstallClient(const std::string& where) {
    const std::string exe = JoinPath({where, "d2.exe"});
    test::InstallStandInClient(exe, launched_);
    return exe;
  }

  // What the stand-in client wrote, once it has run.
  std::optional<std::vector<std::string>> Launched() { return test::ReadStandInRecord(launched_); }

  // Windows keeps a running program's file: the client has written its record but may
  // not have ended yet.
  void RemoveClient(const std::string& exe) {
    Status removed = fs::Remove(exe);
    for (int i = 0; i < 400 && !removed; ++i) {
      std::this_thread::sleep_for(25ms);
      removed = fs::Remove(exe);
    }
    ASSERT_TRUE(removed) << removed.error().message();
  }

  std::string game_ = In("game");
  std::string exe_ = In("launcher");
  std::string launched_ = In("launched.txt");
  ReleaseServer release_;
  ScopedEnv manifest_{"TQ_MANIFEST_URL", release_.ManifestURL()};
};

TEST_F(LauncherActionsTest, UpdateReportsEachOutcomeWithItsText) {
  auto app = Make(exe_);

  release_.Publish("1.0", {});
  ActionResult r = app->CheckAndUpdate();
  EXPECT_EQ(
      r,
      (ActionResult{
          true, "1.0", "Up to date (v1.0).", "", {{"2026-12-01", "Patch 1.0", "Notes & fixes"}}}));
  EXPECT_TRUE(fs::IsDir(JoinPath({game_, "TarnquillD2"})));

  release_.Publish("1.1", {{"a.txt", "alpha"}});
  r = app->CheckAndUpdate();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Message, "Updated 1 file(s) to v1.1.");
  EXPECT_EQ(fs::ReadFile(ModFile("a.txt")).value(), "alpha");

  release_.Publish("1.2", {{"a.txt", "alpha"}, {"data/b.txt", "beta"}, {"c.txt", "gamma"}});
  EXPECT_EQ(app->CheckAndUpdate().Message, "Updated 2 file(s) to v1.2.");
  EXPECT_EQ(app->CheckAndUpdate().Message, "Up to date (v1.2).");
  LauncherState s = app->GetState();
  EXPECT_EQ(s.Version, "1.2");
  ASSERT_EQ(s.News.size(), 1u);
  s.News.clear();  // The caller's copy is its own.
  EXPECT_EQ(app->GetState().News.size(), 1u);
  EXPECT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().Stage, "ready");

  // A failed synchronisation carries the fetched release but does not adopt it.
  release_.Publish("2.0", {{"a.txt", "new alpha"}, {"z.txt", "zeta"}}, {"z.txt"});
  r = app->CheckAndUpdate();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "downloading z.txt: HTTP 404");
  EXPECT_EQ(r.Version, "2.0");
  EXPECT_EQ(r.News.size(), 1u);
  EXPECT_EQ(fs::ReadFile(ModFile("a.txt")).value(), "new alpha");  // Installed before it.
  EXPECT_EQ(app->GetState().Version, "1.2");
  EXPECT_EQ(events_.back().Stage, "error");

  // A failed fetch carries nothing but the error.
  ScopedEnv gone("TQ_MANIFEST_URL", release_.ManifestURL() + ".missing");
  r = app->CheckAndUpdate();
  EXPECT_EQ(ToJson(r), R"({"ok":false,"error":"manifest HTTP 404 from )" + release_.ManifestURL() +
                           R"(.missing"})");
}

TEST(ModFolderFiles, NoReleaseMayShipTheLaunchersOwnFiles) {
  for (const std::string_view name : {kConfigFileName, kUpdateLockFileName}) {
    SCOPED_TRACE(name);
    for (const std::string& shipped : {std::string(name), std::string(name) + ".tmp"}) {
      auto target = SafeTargetPath("/mod", shipped, PathStyle::Posix);
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(),
                "manifest path is reserved for the launcher: \"" + shipped + "\"");
    }
  }
}

TEST_F(LauncherActionsTest, AfterARestartTheInstalledReleaseShowsUntilTheNextUpdate) {
  EXPECT_EQ(Make(exe_)->GetState().Version, "0.1.0");  // Nothing installed yet.
  release_.Publish("1.1.0", {{"a.txt", "alpha"}});
  ASSERT_TRUE(Make(exe_)->CheckAndUpdate().OK);

  auto restarted = Make(exe_);
  LauncherState s = restarted->GetState();
  EXPECT_EQ(s.Version, "1.1.0");
  EXPECT_EQ(s.News, (std::vector<NewsItem>{{"2026-12-01", "Patch 1.1.0", "Notes & fixes"}}));

  // A failed update changes nothing; the next good one replaces it.
  release_.Publish("1.2.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}}, {"b.txt"});
  EXPECT_FALSE(restarted->CheckAndUpdate().OK);
  EXPECT_EQ(Make(exe_)->GetState().Version, "1.1.0");
  release_.Publish("1.2.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ASSERT_TRUE(restarted->CheckAndUpdate().OK);
  EXPECT_EQ(Make(exe_)->GetState().Version, "1.2.0");
}

TEST_F(LauncherActionsTest, UpdateNeedsAValidFolderBeforeAnyRequest) {
  auto app = Make(exe_);
  for (const std::string& dir : {std::string(""), In("not-a-game")}) {
    app->SaveConfig(Local(dir));
    EXPECT_EQ(
        app->CheckAndUpdate(),
        (ActionResult{false, "", "", "Select a valid Diablo II: LoD (1.14d) folder first.", {}}));
  }
  EXPECT_TRUE(release_.Requested().empty());
}

TEST_F(LauncherActionsTest, PlayUpdatesThenStartsTheClientWithTheSwitches) {
  release_.Publish("1.0", {{"patch.dll", "code"}});
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  auto app = Make(exe_);

  Config c = Local(game_);
  c.ManifestURL = "http://127.0.0.1:1/ignored.json";  // Sent settings never carry it.
  const ActionResult r = app->Play(c);
  EXPECT_EQ(ToJson(r), R"j({"ok":true,"message":"Launched d2.exe (127.0.0.1)"})j");
  EXPECT_EQ(fs::ReadFile(ModFile("patch.dll")).value(), "code");
  EXPECT_EQ(Launched(), (std::vector<std::string>{game_, "-skiptobnet", "-local"}));
  EXPECT_EQ(app->GetState().Version, "1.0");  // Seen only in the next state.
  EXPECT_EQ(Read(ModFile("launcher-config.json")), Local(game_));
}

TEST_F(LauncherActionsTest, PlayWritesTheGameFolderTheUpdateAndTheStartToTheSupportLog) {
  release_.Publish("1.0", {{"patch.dll", "code"}});
  const std::string exe = InstallClient(JoinPath({game_, "TarnquillD2"}));
  const std::string log = In("state/launcher.log");
  StartSupportLog("tarnquill-launcher", log);
  auto app = Make(exe_);
  EXPECT_TRUE(app->Play(Local(game_)).OK);
  ASSERT_TRUE(Launched());
  RemoveClient(exe);
  EXPECT_FALSE(app->Play(Local(game_)).OK);
  StopSupportLog(0);

  // Each line is "<time> tarnquill-launcher[<pid>] <event>".
  std::vector<std::string> events;
  std::istringstream lines(fs::ReadFile(log).value());
  for (std::string line; std::getline(lines, line);)
    events.push_back(line.substr(line.find("] ") + 2));
  const std::string manifest = "manifest 1.0 from " + release_.ManifestURL() + " (1 files)";
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start " + std::string(kLauncherVersion),
                        "game folder " + game_,
                        manifest,
                        "updated patch.dll",
                        "update done: 1 updated, 0 up to date",
                        "started " + exe + " -skiptobnet -local",
                        manifest,
                        "update done: 0 updated, 1 up to date",
                        "play failed: d2.exe not found at " + exe,
                        "exit 0",
                    }));
}

TEST_F(LauncherActionsTest, PlayWithNoSwitchesStartsTheBareClientOfTheGameFolder) {
  release_.Publish("1.0", {});
  InstallClient(game_);
  auto app = Make(exe_);
  const ActionResult r = app->Play(Config{game_, false, false, false, false, ""});
  EXPECT_EQ(r.Message, std::string("Launched d2.exe (") + kTestRealm + ")");
  EXPECT_EQ(Launched(), (std::vector<std::string>{game_}));
}

TEST_F(LauncherActionsTest, PlayStartsTheClientEvenWhenTheUpdateFails) {
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  ScopedEnv unreachable("TQ_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
  auto app = Make(exe_);
  EXPECT_EQ(app->Play(Local(game_)),
            (ActionResult{true, "", "Launched d2.exe (127.0.0.1)", "", {}}));
  EXPECT_TRUE(Launched());
}

TEST_F(LauncherActionsTest, PlayCancelledDuringTheUpdateDoesNotStartTheClient) {
  release_.Publish("1.0", {{"patch.dll", "code"}});
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  auto app = Make(exe_);
  CancelContext stop;
  stop.Cancel();
  const ActionResult r = app->Play(Local(game_), stop);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_FALSE(Launched());
  EXPECT_EQ(Read(ModFile("launcher-config.json")), Local(game_));  // Still saved first.
}

TEST_F(LauncherActionsTest, PlayNamesWhatIsMissingWhenThereIsNoClient) {
  auto app = Make(exe_);
  release_.Publish("1.0", {});
  EXPECT_EQ(app->Play(Local(game_)).Error,
            "d2.exe not found at " + JoinPath({game_, "TarnquillD2", "d2.exe"}));

  release_.Publish("1.1", {{"x.dll", "x"}}, {"x.dll"});
  EXPECT_EQ(app->Play(Local(game_)).Error,
            "d2.exe not found and update failed: downloading x.dll: HTTP 404");
}

TEST_F(LauncherActionsTest, PlayReportsAClientThatCannotStart) {
  release_.Publish("1.0", {});
  const std::string exe = JoinPath({game_, "TarnquillD2", "d2.exe"});
  test::InstallUnstartableClient(exe);
  auto app = Make(exe_);
  const ActionResult r = app->Play(Local(game_));
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("failed to start " + exe + ": ")) << r.Error;
}

TEST_F(LauncherActionsTest, PlaySavesButDoesNothingElseForAnInvalidFolder) {
  auto app = Make(exe_);
  const std::string bad = In("empty");
  ASSERT_TRUE(fs::MkdirAll(bad, 0755));
  InstallClient(bad);
  Config c = Local(bad);
  c.Windowed = true;
  EXPECT_EQ(app->Play(c).Error, "Invalid Diablo II folder (missing retail 1.14d MPQs).");
  EXPECT_EQ(Read(home_.UserSettingsFile()), c);
  EXPECT_FALSE(fs::Exists(JoinPath({bad, "TarnquillD2"})));
  EXPECT_TRUE(release_.Requested().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::Exists(launched_));
}

TEST_F(LauncherActionsTest, UsesTheStoredManifestAddressWhenTheVariableIsUnset) {
  ScopedEnv unset("TQ_MANIFEST_URL", std::nullopt);
  Config stored = Local(game_);
  stored.ManifestURL = " " + release_.ManifestURL() + " ";
  ASSERT_TRUE(SaveConfig(JoinPath({exe_, "launcher-config.json"}), stored));
  release_.Publish("3.0", {});
  auto app = Make(exe_);
  Config sent = Local(game_);
  sent.ManifestURL = "http://127.0.0.1:1/elsewhere.json";
  app->Play(sent);
  EXPECT_EQ(release_.Requested(), std::vector<std::string>{"/manifest.json"});
  EXPECT_EQ(app->GetState().Version, "3.0");
}

TEST_F(LauncherActionsTest, ServesSeveralThreadsAtOnce) {
  release_.Publish("1.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  auto app = Make(exe_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        switch (t) {
          case 0: app->SaveConfig(Local(game_)); break;  // Saves never overlap.
          case 1: EXPECT_TRUE(app->GetState().Validation.Valid); break;
          case 2: app->CheckStatus(); break;
          case 3: EXPECT_TRUE(app->CheckAndUpdate().OK); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(app->GetState().Version, "1.0");
}

}  // namespace
}  // namespace tq
