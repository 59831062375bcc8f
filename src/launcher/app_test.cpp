#include "launcher/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "launcher/config.h"
#include "launcher/error_hints.h"
#include "launcher/update_request.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "release/path_rules.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/release_keys.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/stand_in_launcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/user_home.h"
#include "update/staged_file.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The realm probed when the local server is off: resolved from the hosts file only.
constexpr const char* kTestRealm = "localhost";

std::string Sha(std::string_view data) { return Sha256Hex(data); }

// `text` as a JSON string, for settings files written by hand.
std::string JsonText(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// A release served on loopback: the manifest at /manifest.json and its files.
class ReleaseServer {
 public:
  std::string ManifestURL() const { return server_.Url("/manifest.json"); }

  /// Publishes a release with `files` (path -> content); `missing` paths are listed
  /// but answer 404.
  void Publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::vector<std::string>& missing = {}) {
    // Hash and size are taken from the content given here, so a file that is served passes the
    // integrity check; a test of a bad file has to build its own manifest.
    Manifest m;
    m.Version = version;
    m.News = {{"2026-12-01", "Patch " + version, "Notes & fixes"}};
    for (const auto& [path, content] : files) {
      m.Files.push_back({path, server_.Url("/files/" + path), Sha(content),
                         static_cast<int64_t>(content.size())});
    }
    // Drops the routes of the release before, so that a file left out of the new one can no longer
    // be fetched by accident.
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

  // The sink keeps `this` and appends without a lock, so the app must not outlive the fixture, and
  // two threads must not run updates on it at once.
  std::unique_ptr<LauncherApp> Make(const std::string& exeDir) {
    return std::make_unique<LauncherApp>(
        exeDir, [this](ProgressEvent e) { events_.push_back(std::move(e)); }, kTestRealm);
  }

  // Every file under the test folder, to prove that start-up writes nothing.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      out.push_back(e.path().string());
    // A directory walk comes in no fixed order; sorting lets two listings be compared directly.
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
    auto c = LoadConfig(path);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(DefaultConfig());
  }

  TempDir root_;
  ScopedUserHome home_;  // No fixed candidate and no settings of the user's.
  // The variable wins over the address in a settings file, so one inherited from the shell would
  // send the updates of these tests elsewhere.
  ScopedEnv manifest_{"TQ_MANIFEST_URL", std::nullopt};
  std::vector<ProgressEvent> events_;
};

TEST_F(LauncherAppTest, WithoutSettingsOrGameFolderSavesBesideTheExecutable) {
  const std::string exe = In("launcher");
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  auto app = Make(exe);
  // Without a game folder there is no mod folder to save in, so the target stays the file the
  // constructor picked beside the executable.
  const LauncherState s = app->SaveConfig(Local(""));
  EXPECT_EQ(s.Config, Local(""));
  EXPECT_EQ(s.Version, "0.1.0");
  EXPECT_FALSE(s.Validation.Valid);
  EXPECT_EQ(Read(JoinPath({exe, "launcher-config.json"})), Local(""));
}

// The file beside the executable names X in each round, and only the file in X's mod folder
// varies. When that one names a folder it replaces the settings whole, even if the folder is Y;
// when it names none it is passed over and the first file's settings stay.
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
    // An empty folder leaves the save target alone. It was set from X before the mod file was
    // read, so this save goes to X's file even in the round whose settings named Y.
    changed.D2Dir = "";
    app->SaveConfig(changed);
    EXPECT_EQ(Read(xFile), changed);
    EXPECT_EQ(Read(exeFile), Local(x));
    changed.D2Dir = y;
    // This also records Y in the user's own file. The next round is not affected, since the file
    // beside the executable names X and the user's file is then not consulted.
    app->SaveConfig(changed);
    EXPECT_EQ(Read(yFile), changed);
    (void)fs::Remove(yFile);  // Each case starts without it.
  }
}

TEST_F(LauncherAppTest, DetectsTheGameFolderWithoutWritingAnything) {
  // The launcher sits one level inside the game folder, so detection has to look above the folder
  // it is given.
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

// The folder is stored as the page sends it (the window makes a leading "~" the home
// folder before), and the settings go to the mod folder of the folder named even when
// it fails the check; only the user's own file keeps to folders that passed it.
TEST_F(LauncherAppTest, StoresTheFolderAsGivenAndSavesWhereItNames) {
  const std::string exe = In("launcher"), game = In("game");
  MakeGameFolder(game);
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root_.path());  // Where a relative folder lies.
  struct Case {
    const char* name;
    std::string folder;
    bool valid;
  };
  const Case cases[] = {
      {"a game folder", game, true},
      {"a folder that is no game folder", In("typo"), false},
      {"a leading tilde", "~/Games", false},
  };
  auto app = Make(exe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config given = Local(c.folder);
    given.Windowed = true;
    const LauncherState s = app->SaveConfig(given);
    EXPECT_EQ(s.Config.D2Dir, c.folder);
    EXPECT_EQ(s.Validation.Valid, c.valid);
    EXPECT_EQ(Read(JoinPath({c.folder, "TarnquillD2", "launcher-config.json"})), given);
    Config remembered = given;
    remembered.D2Dir = game;
    EXPECT_EQ(Read(home_.UserSettingsFile()), remembered);
  }
  std::filesystem::current_path(before);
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

  // A folder that is no game folder gets the settings saved for it, and an option
  // ticked while the field holds it is saved as well; the user's folder keeps
  // remembering the game folder, and its mod folder keeps the last valid settings.
  Config mistyped = chosen;
  mistyped.D2Dir = typo;
  mistyped.LocalServer = false;
  auto app = Make(exe);
  EXPECT_EQ(app->SaveConfig(mistyped).Config, mistyped);
  mistyped.Windowed = false;
  EXPECT_EQ(app->SaveConfig(mistyped).Config, mistyped);
  EXPECT_EQ(Read(JoinPath({typo, "TarnquillD2", "launcher-config.json"})), mistyped);
  Config remembered = mistyped;
  remembered.D2Dir = game;
  EXPECT_EQ(Read(home_.UserSettingsFile()), remembered);
  EXPECT_EQ(Read(JoinPath({game, "TarnquillD2", "launcher-config.json"})), chosen);
  EXPECT_EQ(Make(exe)->GetState().Config, chosen);

  // A remembered folder that is no longer a game folder (its drive not mounted) gives
  // way to one that detection finds; the options stay.
  ASSERT_TRUE(fs::Remove(JoinPath({game, "d2data.mpq"})));
  const std::string other = In("other"), inside = In("other/launcher");
  MakeGameFolder(other);
  ASSERT_TRUE(fs::MkdirAll(inside, 0755));
  Config found = remembered;
  found.D2Dir = other;
  EXPECT_EQ(Make(inside)->GetState().Config, found);

  MakeGameFolder(game);
  app->SaveConfig(chosen);
  EXPECT_EQ(Read(home_.UserSettingsFile()), chosen);
}

// The game folder the launcher lies in, or the one above it, comes before the one
// remembered from the last save, which counts only where nothing is found.
TEST_F(LauncherAppTest, TheFolderItLiesInComesBeforeTheRememberedOne) {
  const std::string remembered = In("remembered"), game = In("game");
  MakeGameFolder(remembered);
  MakeGameFolder(game);
  Config chosen = Local(remembered);
  chosen.NoSound = true;
  ASSERT_TRUE(SaveConfig(home_.UserSettingsFile(), chosen));
  struct Case {
    const char* name;
    std::string exeDir;
    std::string folder;
  };
  const Case cases[] = {
      {"in a game folder", game, game},
      {"in a folder of a game folder", JoinPath({game, "launcher"}), game},
      {"outside any game folder", In("downloads"), remembered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::MkdirAll(c.exeDir, 0755));
    const Config shown = Make(c.exeDir)->GetState().Config;
    EXPECT_EQ(shown.D2Dir, c.folder);
    EXPECT_TRUE(shown.NoSound);  // The options of the last save stay.
  }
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
    // No game folder is known, so the save goes where the constructor decided: to the user's file,
    // because the executable's folder counts as an installed one.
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
  stored.Channel = "staging";
  stored.ParallelDownloads = 2;
  ASSERT_TRUE(SaveConfig(JoinPath({exe, "launcher-config.json"}), stored));
  auto app = Make(exe);

  Config given = Local(game);
  given.NoSound = true;
  given.ManifestURL = "https://given/m.json";
  given.Channel = "beta";
  // The three fields are copied from the settings in memory before the write, so the address and
  // channel given here reach neither the snapshot nor the file.
  const LauncherState s = app->SaveConfig(given);
  EXPECT_EQ(s.Config.ManifestURL, "https://stored/m.json");
  EXPECT_EQ(s.Config.Channel, "staging");
  const Config saved = Read(JoinPath({game, "TarnquillD2", "launcher-config.json"}));
  EXPECT_EQ(saved.ManifestURL, "https://stored/m.json");
  EXPECT_EQ(saved.Channel, "staging");
  EXPECT_EQ(s.Config.ParallelDownloads, 2);
  EXPECT_EQ(saved.ParallelDownloads, 2);
  EXPECT_TRUE(s.Validation.Valid);
  EXPECT_EQ(s.SaveError, "");

  // A file where the mod folder should be: the save fails, the new settings still show,
  // and so does the failure, until a save succeeds.
  const std::string blocked = In("blocked");
  MakeGameFolder(blocked);
  WriteTestFile(JoinPath({blocked, "TarnquillD2"}));
  given.D2Dir = blocked;
  given.Windowed = true;
  const LauncherState after = app->SaveConfig(given);
  EXPECT_EQ(after.Config.D2Dir, blocked);
  EXPECT_TRUE(after.Config.Windowed);
  EXPECT_TRUE(after.Validation.Valid);
  EXPECT_THAT(after.SaveError, HasSubstr(JoinPath({blocked, "TarnquillD2"})));
  EXPECT_THAT(ToJson(after), HasSubstr(R"("saveError":")"));
  EXPECT_EQ(app->GetState().Config, after.Config);
  EXPECT_EQ(app->GetState().SaveError, after.SaveError);
  given.D2Dir = game;
  EXPECT_EQ(app->SaveConfig(given).SaveError, "");
  // An empty error is left out of the JSON, so the page sees the field only after a save that
  // failed.
  EXPECT_EQ(ToJson(app->GetState()).find("saveError"), std::string::npos);
}

// What the page does not edit stays in the game folder's file whatever the player does
// on the page: another folder and back, a typo and back, a Play.
TEST_F(LauncherAppTest, KeysThePageDoesNotEditSurviveEveryWayBackToTheFolder) {
  const std::string exe = In("launcher"), game = In("game"), other = In("other");
  MakeGameFolder(game);
  MakeGameFolder(other);
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  const std::string gameFile = JoinPath({game, "TarnquillD2", "launcher-config.json"});
  const std::string stored = R"({"d2Dir": )" + JsonText(game) + R"(, "localServer": true,
    "manifestUrl": "http://127.0.0.1:1/m.json", "channel": "beta", "parallelDownloads": 3,
    "future": {"theme": "dark"}})";
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // Typed, with Enter each time, in this order.
    bool play = false;                 // Then Play in the last one.
  };
  const Case cases[] = {
      {"a save", {game}},
      {"another game folder and back", {other, game}},
      {"a typo and back", {In("typo"), game}},
      {"no folder and back", {"", game}},
      {"Play", {game}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(gameFile, stored);
    WriteTestFile(JoinPath({exe, "launcher-config.json"}), R"({"d2Dir": )" + JsonText(game) + "}");
    auto app = Make(exe);
    for (const std::string& folder : c.folders) {
      Config typed = Local(folder);
      typed.Windowed = true;
      if (c.play && folder == c.folders.back())
        app->Play(typed);
      else
        app->SaveConfig(typed);
    }
    const Config saved = Read(gameFile);
    EXPECT_TRUE(saved.Windowed);
    EXPECT_EQ(saved.ManifestURL, "http://127.0.0.1:1/m.json");
    EXPECT_EQ(saved.Channel, "beta");
    EXPECT_EQ(saved.ParallelDownloads, 3);
    EXPECT_EQ(saved.OtherKeys, (std::vector<JsonMember>{{"future", R"({"theme":"dark"})"}}));
  }
}

// A settings file with a mistake in it is kept aside before the first save replaces it,
// and the next snapshot (that of a save, or the one after a Play) says so, once.
TEST_F(LauncherAppTest, AnUnreadableSettingsFileIsKeptAsideAndToldOnce) {
  ScopedEnv nowhere("TQ_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
  const std::string exe = In("launcher"), game = In("game");
  MakeGameFolder(game);
  ASSERT_TRUE(fs::MkdirAll(exe, 0755));
  const std::string gameFile = JoinPath({game, "TarnquillD2", "launcher-config.json"});
  const std::string broken = R"({"d2Dir": )" + JsonText(game) + R"(, "windowed": true,})";
  for (const bool play : {false, true}) {
    SCOPED_TRACE(play ? "Play" : "a save");
    (void)fs::Remove(gameFile + ".bak");
    WriteTestFile(gameFile, broken);
    WriteTestFile(JoinPath({exe, "launcher-config.json"}), R"({"d2Dir": )" + JsonText(game) + "}");
    auto app = Make(exe);
    EXPECT_EQ(app->GetState().SettingsNotice, "");  // Reading alone changes nothing.
    const LauncherState first =
        play ? (app->Play(Local(game)), app->GetState()) : app->SaveConfig(Local(game));
    EXPECT_EQ(first.SettingsNotice,
              "The settings file " + gameFile +
                  " could not be read; it is kept as launcher-config.json.bak beside it, and "
                  "the settings shown here were saved in its place.");
    EXPECT_NE(ToJson(first).find(R"("settingsNotice":")"), std::string::npos);
    EXPECT_EQ(fs::ReadFile(gameFile + ".bak").value(), broken);
    EXPECT_EQ(Read(gameFile), Local(game));
    EXPECT_EQ(app->SaveConfig(Local(game)).SettingsNotice, "");
    EXPECT_EQ(app->GetState().SettingsNotice, "");
  }
}

TEST_F(LauncherAppTest, ProbesLoopbackForTheLocalServerAndTheLiveRealmOtherwise) {
  auto app = Make(In("launcher"));
  app->SaveConfig(Local(""));
  // Only the host and port are compared, so the result does not depend on whether a realm is
  // listening on the machine.
  RealmStatus st = app->CheckStatus();
  EXPECT_EQ(st.Host, "127.0.0.1");
  EXPECT_EQ(st.Port, 6112);
  EXPECT_EQ(app->GetState().Status.Host, "127.0.0.1");

  Config live = Local("");
  live.LocalServer = false;
  EXPECT_EQ(app->SaveConfig(live).Status.Host, kTestRealm);
  EXPECT_EQ(app->CheckStatus().Host, kTestRealm);
}

// Adds what an update or a start needs: a valid game folder named by the file beside the
// executable, a release server on loopback, and a record file that shows whether the client ran
// and with what.
class LauncherActionsTest : public LauncherAppTest {
 protected:
  void SetUp() override {
    MakeGameFolder(game_);
    ASSERT_TRUE(SaveConfig(JoinPath({exe_, "launcher-config.json"}), Local(game_)));
  }

  std::string ModFile(std::string_view rel) { return JoinPath({game_, "TarnquillD2", rel}); }

  // A stand-in client that writes its working folder and arguments to a file.
  std::string InstallClient(const std::string& where) {
    // The folder may be the mod folder or the game folder itself; the app finds a client in
    // either.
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
    // Tries for up to ten seconds, 400 rounds of 25 ms, before the removal counts as failed.
    for (int i = 0; i < 400 && !removed; ++i) {
      std::this_thread::sleep_for(25ms);
      removed = fs::Remove(exe);
    }
    ASSERT_TRUE(removed) << removed.error().message();
  }

  // These initializers call In(), which reads root_; that works because the base class and its
  // members are built first.
  std::string game_ = In("game");
  std::string exe_ = In("launcher");
  std::string launched_ = In("launched.txt");
  ReleaseServer release_;
  // Hides the base member of the same name, which has cleared the variable by now. It needs the
  // server's address, so release_ must stay declared above it.
  ScopedEnv manifest_{"TQ_MANIFEST_URL", release_.ManifestURL()};
};

TEST_F(LauncherActionsTest, UpdateReportsEachOutcomeWithItsText) {
  auto app = Make(exe_);

  release_.Publish("1.0", {});
  ActionResult r = app->CheckAndUpdate();
  // A release without files still succeeds and counts as up to date, and its version and news come
  // back with the result.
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
  // Three files are listed, but a.txt already has the right content, so only the other two count
  // as updated.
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
  // Version and news are taken over only from a run that succeeded, so the snapshot stays at 1.2
  // although a.txt already holds its 2.0 content.
  EXPECT_EQ(app->GetState().Version, "1.2");
  EXPECT_EQ(events_.back().Stage, "error");

  // A failed fetch carries nothing but the error and what to do about it.
  ScopedEnv gone("TQ_MANIFEST_URL", release_.ManifestURL() + ".missing");
  r = app->CheckAndUpdate();
  // The whole text is compared to show that empty fields are left out: no version, news or message
  // travels with this failure.
  EXPECT_EQ(ToJson(r), R"({"ok":false,"error":"manifest HTTP 404 from )" + release_.ManifestURL() +
                           R"(.missing","hint":")" + ErrorHint(ErrorKind::HttpStatus) + R"("})");
}

TEST_F(LauncherActionsTest, AFailedUpdateTellsThePlayerWhatToDo) {
  test::RouteServer server;
  Manifest tampered;
  tampered.Version = "1.0";
  tampered.Files = {{"a.txt", server.Url("/a.txt"), Sha("alpha"), 5}};
  server.Route("/manifest.json", ToJson(tampered));
  server.Route("/a.txt", "omega");
  // Signed with a key that no launcher here knows, and with the one the tests trust.
  server.Route("/unknown.json", ToJson(tampered));
  server.Route("/unknown.json.sig",
               "ecdsa-p256-sig:" + std::string(86, 'A') + "== key:0123456789abcdef\n");
  Manifest signedRelease;
  signedRelease.Version = "1.0";
  signedRelease.Serial = 1;
  signedRelease.Expires = "2099-01-01T00:00:00Z";
  const std::string signedText = ToJson(signedRelease);
  server.Route("/signed.json", signedText);
  server.Route("/signed.json.sig",
               FormatSignature(SignMessage(ParsePrivateKey(kTestPrivateKey).value(),
                                           {signedText.data(), signedText.size()})
                                   .value()));
  release_.Publish("1.0", {{"x.dll", "x"}}, {"x.dll"});
  const std::string still = " You can still play the installed version.";
  struct Case {
    const char* name;
    std::string manifestURL;
    bool client;
    std::optional<std::string> state;  // The mod folder's state file, if any.
    std::string hint;
    bool keys = false;
  };
  const std::string installed = R"({"version": "0.9"})";
  const Case cases[] = {
      {"no server", "http://127.0.0.1:1/manifest.json", false, std::nullopt,
       ErrorHint(ErrorKind::Connect)},
      {"no server, a client but no release installed", "http://127.0.0.1:1/manifest.json", true,
       std::nullopt, ErrorHint(ErrorKind::Connect)},
      {"no server, a release installed", "http://127.0.0.1:1/manifest.json", true, installed,
       ErrorHint(ErrorKind::Connect) + still},
      {"a file the server lacks", release_.ManifestURL(), true, installed,
       ErrorHint(ErrorKind::HttpStatus) + still},
      {"a file that does not match", server.Url("/manifest.json"), false, installed,
       ErrorHint(ErrorKind::Integrity)},
      {"a key this launcher does not know", server.Url("/unknown.json"), true, installed,
       ErrorHint(ErrorKind::UnknownKey) + still, true},
      {"a state file that does not read", server.Url("/signed.json"), true, "{",
       ErrorHint(ErrorKind::Unreadable), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv url("TQ_MANIFEST_URL", c.manifestURL);
    const std::string client = JoinPath({game_, "TarnquillD2", "d2.exe"});
    if (c.client) InstallClient(JoinPath({game_, "TarnquillD2"}));
    (void)fs::Remove(ModFile("launcher-state.json"));
    if (c.state) WriteTestFile(ModFile("launcher-state.json"), *c.state);
    UpdateOptions options;
    if (c.keys) options.releaseKeys = std::vector{ParsePublicKey(kTestPublicKey).value()};
    auto app = std::make_unique<LauncherApp>(exe_, nullptr, kTestRealm, options);
    const ActionResult r = app->CheckAndUpdate();
    EXPECT_FALSE(r.OK);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(r.Hint, c.hint) << r.Error;
    EXPECT_NE(ToJson(r).find(R"("hint":")"), std::string::npos);
    if (c.client) RemoveClient(client);
  }

  // Without a game to start, Play passes on the update's line, without the last sentence.
  ScopedEnv url("TQ_MANIFEST_URL", release_.ManifestURL());
  WriteTestFile(ModFile("launcher-state.json"), installed);
  EXPECT_EQ(Make(exe_)->Play(Local(game_)).Hint, ErrorHint(ErrorKind::HttpStatus));
  // Nothing to do, nothing said.
  release_.Publish("1.1", {});
  EXPECT_EQ(ToJson(Make(exe_)->CheckAndUpdate()).find("hint"), std::string::npos);
}

TEST_F(LauncherActionsTest, AnnouncesADifferentReleaseFromItsManifestAloneUntilItIsInstalled) {
  release_.Publish("1.2.0", {{"a.txt", "alpha"}, {"data/b.txt", "beta"}});
  auto app = Make(exe_);
  const std::vector<NewsItem> news = {{"2026-12-01", "Patch 1.2.0", "Notes & fixes"}};
  EXPECT_EQ(app->AnnounceUpdate(), (Announcement{"Update available: v1.2.0 (9 bytes)", news}));
  EXPECT_EQ(release_.Requested(), std::vector<std::string>{"/manifest.json"});
  EXPECT_FALSE(fs::Exists(ModFile("a.txt")));
  EXPECT_EQ(app->GetState().UpdateAvailable, "Update available: v1.2.0 (9 bytes)");
  // The news of the release to come, before a byte of it is fetched; the news shown
  // stays the installed release's.
  EXPECT_EQ(app->GetState().PendingNews, news);
  EXPECT_EQ(app->GetState().News, std::vector<NewsItem>{});
  EXPECT_NE(ToJson(app->GetState()).find(R"("updateAvailable":"Update available: v1.2.0)"),
            std::string::npos);

  // Once installed, nothing is announced, by the state or by another look.
  ASSERT_TRUE(app->CheckAndUpdate().OK);
  EXPECT_EQ(app->GetState().UpdateAvailable, "");
  EXPECT_EQ(app->AnnounceUpdate().Text, "");
  EXPECT_EQ(ToJson(app->GetState()).find("updateAvailable"), std::string::npos);
  EXPECT_EQ(ToJson(app->GetState()).find("pendingNews"), std::string::npos);

  // Another folder has a release of its own.
  release_.Publish("1.3.0", {{"a.txt", "alpha"}, {"data/b.txt", "beta 2"}});
  EXPECT_EQ(app->AnnounceUpdate().Text, "Update available: v1.3.0 (6 bytes)");
  const std::string other = In("other game");
  MakeGameFolder(other);
  EXPECT_EQ(app->SaveConfig(Local(other)).UpdateAvailable, "");

  // Without a network, or with a manifest the launcher would refuse, nothing is said.
  ScopedEnv unreachable("TQ_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
  EXPECT_EQ(app->AnnounceUpdate().Text, "");
  EXPECT_EQ(app->GetState().UpdateAvailable, "");
  ScopedEnv unsignedRelease("TQ_MANIFEST_URL", release_.ManifestURL());
  auto keyed = std::make_unique<LauncherApp>(
      exe_, nullptr, kTestRealm,
      UpdateOptions{.releaseKeys = std::vector{ParsePublicKey(kTestPublicKey).value()}});
  EXPECT_EQ(keyed->AnnounceUpdate().Text, "");
  // A folder that is no game folder asks nothing.
  app->SaveConfig(Local(In("nowhere")));
  release_.Publish("1.4.0", {});
  EXPECT_EQ(app->AnnounceUpdate().Text, "");
  EXPECT_EQ(release_.Requested(), std::vector<std::string>{});
}

TEST_F(LauncherActionsTest, ALargeReleaseIsAnnouncedInstalledAndCheckedFileByFile) {
#ifdef _WIN32
  constexpr size_t kFiles = 2'000;  // Under Wine each request and file goes through its server.
#else
  constexpr size_t kFiles = 20'000;
#endif
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < kFiles; ++i)
    files["data/d" + std::to_string(i / 100) + "/f" + std::to_string(i)] = "f" + std::to_string(i);
  release_.Publish("3.0", files);
  auto app = Make(exe_);
  const std::string announced = app->AnnounceUpdate().Text;
  EXPECT_TRUE(announced.starts_with("Update available: v3.0 (")) << announced;
  const ActionResult installed = app->CheckAndUpdate();
  ASSERT_TRUE(installed.OK) << installed.Error;
  EXPECT_EQ(installed.Message, "Updated " + std::to_string(kFiles) + " file(s) to v3.0.");
  events_.clear();
  EXPECT_EQ(app->CheckAndUpdate().Message, "Up to date (v3.0).");
  EXPECT_EQ(static_cast<size_t>(
                std::count_if(events_.begin(), events_.end(),
                              [](const ProgressEvent& e) { return e.Stage == "checking"; })),
            kFiles);
  EXPECT_EQ(events_.back().Stage, "ready");
  EXPECT_EQ(app->AnnounceUpdate().Text, "");
}

TEST_F(LauncherActionsTest, TheStateTellsOfANewerLauncherAndAReplacedOneAsksForARestart) {
  const std::string name = test::ProgramFileName("tarnquill-launcher");
  const std::string program = JoinPath({exe_, name});
  WriteTestFile(program, "the running launcher");
  // The new launcher answers its version before it is swapped in.
  const std::string newLauncher = ReadWhole(test::StandInLauncher());
  test::RouteServer server;
  ScopedEnv url("TQ_MANIFEST_URL", server.Url("/manifest.json"));
  auto publish = [&](int64_t serial) {
    Manifest m;
    m.Version = "1.0";
    m.Serial = serial;
    m.Expires = serial > 0 ? "2099-01-01T00:00:00Z" : "";
    m.Launcher = {"9999.0",
                  {{kLauncherPlatform,
                    {{name, server.Url("/launcher"), Sha(newLauncher),
                      static_cast<int64_t>(newLauncher.size())}}}}};
    const std::string text = ToJson(m);
    const PrivateKey key = ParsePrivateKey(kTestPrivateKey).value();
    server.Route("/manifest.json", text);
    server.Route("/manifest.json.sig",
                 FormatSignature(SignMessage(key, {text.data(), text.size()}).value()));
    server.Route("/launcher", newLauncher);
  };

  // Unsigned: the page learns of the new launcher, and it stays in every state.
  publish(0);
  auto app = std::make_unique<LauncherApp>(exe_, nullptr, kTestRealm,
                                           UpdateOptions{.launcherProgram = program});
  const std::string notice =
      "Launcher v9999.0 is available: get it from " + std::string(kWebsiteURL);
  EXPECT_EQ(app->CheckAndUpdate().LauncherNotice, notice);
  EXPECT_EQ(app->GetState().LauncherNotice, notice);
  EXPECT_NE(ToJson(app->GetState()).find(R"("launcherNotice":")"), std::string::npos);
  // A run that reaches no manifest keeps what was known.
  {
    ScopedEnv gone("TQ_MANIFEST_URL", server.Url("/gone.json"));
    EXPECT_FALSE(app->CheckAndUpdate().OK);
  }
  EXPECT_EQ(app->GetState().LauncherNotice, notice);
  EXPECT_FALSE(app->RestartPending());
  EXPECT_EQ(fs::ReadFile(program).value(), "the running launcher");

  // Signed with a key this launcher trusts: its file is replaced, and it asks to restart.
  publish(1);
  auto keyed = std::make_unique<LauncherApp>(
      exe_, nullptr, kTestRealm,
      UpdateOptions{.releaseKeys = std::vector{ParsePublicKey(kTestPublicKey).value()},
                    .launcherProgram = program});
  EXPECT_FALSE(keyed->RestartPending());
  const ActionResult r = keyed->CheckAndUpdate();
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.LauncherVersion, "9999.0");
  EXPECT_TRUE(keyed->RestartPending());
  EXPECT_EQ(keyed->GetState().LauncherNotice, "");
  EXPECT_EQ(ReadWhole(program), newLauncher);
  // The state names the running launcher's own version apart from the mod's.
  EXPECT_NE(
      ToJson(keyed->GetState()).find("\"launcherVersion\":\"" + std::string(kLauncherVersion)),
      std::string::npos);
}

TEST(ModFolderFiles, NoReleaseMayShipTheLaunchersOwnFiles) {
  for (const std::string_view name : {kConfigFileName, kUpdateLockFileName}) {
    SCOPED_TRACE(name);
    for (const std::string& shipped : {std::string(name), std::string(name) + ".tmp"}) {
      // The path style is fixed, so the same rules apply on whichever system the test runs.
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
  // This app is gone at the end of the statement, so what the next one shows can only come from
  // the state written to the mod folder.
  ASSERT_TRUE(Make(exe_)->CheckAndUpdate().OK);

  auto restarted = Make(exe_);
  LauncherState s = restarted->GetState();
  EXPECT_EQ(s.Version, "1.1.0");
  EXPECT_EQ(s.News, (std::vector<NewsItem>{{"2026-12-01", "Patch 1.1.0", "Notes & fixes"}}));

  // A failed update changes nothing; the next good one replaces it.
  release_.Publish("1.2.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}}, {"b.txt"});
  EXPECT_FALSE(restarted->CheckAndUpdate().OK);
  // Asks a new app and not `restarted`, to show that the failed run left the state on disk alone
  // as well as the version in memory.
  EXPECT_EQ(Make(exe_)->GetState().Version, "1.1.0");
  release_.Publish("1.2.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ASSERT_TRUE(restarted->CheckAndUpdate().OK);
  EXPECT_EQ(Make(exe_)->GetState().Version, "1.2.0");
}

TEST_F(LauncherActionsTest, AnotherFolderShowsItsOwnReleaseOrNone) {
  release_.Publish("1.1.0", {{"a.txt", "alpha"}});
  auto app = Make(exe_);
  ASSERT_TRUE(app->CheckAndUpdate().OK);
  const std::vector<NewsItem> installed = {{"2026-12-01", "Patch 1.1.0", "Notes & fixes"}};

  const std::string fresh = In("fresh game");
  MakeGameFolder(fresh);
  // A valid folder without a release, a folder that does not exist and no folder at all: none of
  // them has a mod state to read, so each falls back to the built-in version.
  for (const std::string& other : {fresh, In("typo"), std::string()}) {
    SCOPED_TRACE(other);
    const LauncherState s = app->SaveConfig(Local(other));
    EXPECT_EQ(s.Version, "0.1.0");
    EXPECT_EQ(s.News, std::vector<NewsItem>{});
    EXPECT_EQ(app->GetState().Version, "0.1.0");
  }
  // The changes of folder above replaced the version in memory, so this one is read again from the
  // state in the game's mod folder.
  const LauncherState back = app->SaveConfig(Local(game_));
  EXPECT_EQ(back.Version, "1.1.0");
  EXPECT_EQ(back.News, installed);
  // An option ticked in the same folder keeps what an update brought.
  Config windowed = Local(game_);
  windowed.Windowed = true;
  // The folder is the same as before, so the save leaves the version and news in memory as they
  // are.
  EXPECT_EQ(app->SaveConfig(windowed).Version, "1.1.0");
}

TEST_F(LauncherActionsTest, UpdateNeedsAValidFolderBeforeAnyRequest) {
  auto app = Make(exe_);
  for (const std::string& dir : {std::string(""), In("not-a-game")}) {
    app->SaveConfig(Local(dir));
    EXPECT_EQ(
        app->CheckAndUpdate(),
        (ActionResult{false, "", "", "Select a valid Diablo II: LoD (1.14d) folder first.", {}}));
  }
  // Not even the manifest was asked for, so the folder is checked ahead of the network.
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
  // The record begins with the working folder, which is the game folder even though the client
  // itself lies in the mod folder.
  EXPECT_EQ(Launched(), (std::vector<std::string>{game_, "-skiptobnet", "-local"}));
  EXPECT_EQ(app->GetState().Version, "1.0");  // Seen only in the next state.
  EXPECT_EQ(Read(ModFile("launcher-config.json")), Local(game_));
}

TEST_F(LauncherActionsTest, PlayWritesTheGameFolderTheUpdateAndTheStartToTheSupportLog) {
  release_.Publish("1.0", {{"patch.dll", "code"}});
  const std::string exe = InstallClient(JoinPath({game_, "TarnquillD2"}));
  const std::string log = In("state/launcher.log");
  StartSupportLog("tarnquill-launcher", log);
  EXPECT_TRUE(Make(exe_)->Play(Local(game_)).OK);
  ASSERT_TRUE(Launched());
  RemoveClient(exe);
  EXPECT_FALSE(Make(exe_)->Play(Local(game_)).OK);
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
                        "updated patch.dll: plain file, 4 bytes fetched",
                        "update done: 1 updated, 0 up to date",
                        "started " + exe + " -skiptobnet -local",
                        "game folder " + game_,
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
  // With the options off no switch is passed and the record holds the working folder alone. The
  // local server is off as well, so the message names the realm given to Make.
  const ActionResult r = app->Play(Config{game_, false, false, false, false, ""});
  EXPECT_EQ(r.Message, std::string("Launched d2.exe (") + kTestRealm + ")");
  EXPECT_EQ(Launched(), (std::vector<std::string>{game_}));
}

TEST_F(LauncherActionsTest, PlayStartsAGameOfAGameManagerInItsWinePrefixWithItsRunner) {
  if (NativePathStyle() != PathStyle::Posix) GTEST_SKIP() << "Windows runs the game itself";
  release_.Publish("1.0", {});
  // The wine on PATH and the runners' own: each records the prefix it was given, itself
  // and its arguments.
  const std::string record = In("wine-ran.txt");
  auto installWine = [&](const std::string& path) {
    // The script writes to a .part file and renames it when done, so a test that waits for the
    // record cannot read half of one. "$0" tells which of the installed wines was run.
    WriteTestFile(path,
                  "#!/bin/sh\n{ echo \"$WINEPREFIX\"; echo \"$0\"; for a in \"$@\"; do "
                  "echo \"$a\"; done; } > '" +
                      record + ".part' && mv '" + record + ".part' '" + record + "'\n");
    // The file is written as plain text and could not be started without the execute permission.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const std::string pathWine = installWine(In("bin/wine"));
  // The test's folder comes first, so its wine is found before one installed on the machine; the
  // system folders stay because the script needs mv.
  ScopedEnv path("PATH", In("bin") + ":/usr/bin:/bin");
  const std::string data = home_.In(".local/share");
  const std::string lutrisWine =
      installWine(JoinPath({data, "lutris/runners/wine/lutris-7.2-2-x86_64/bin/wine"}));
  const std::string bottlesWine =
      installWine(JoinPath({data, "bottles/runners/soda-7.0-9/bin/wine"}));
  // A runner named so as to lead out of the runners folder is never started.
  installWine(JoinPath({data, "lutris/escaped/bin/wine"}));

  const std::string lutris = home_.In("Games/diablo-ii"), odd = home_.In("Games/odd");
  const std::string bottle = JoinPath({data, "bottles/bottles/D2"});
  const std::string plain = home_.In("prefixes/plain");
  WriteTestFile(home_.In(".config/lutris/games/diablo-ii-1700000000.yml"),
                "game:\n  exe: " + lutris +
                    "/drive_c/Diablo II/Game.exe\n  prefix: ~/Games/diablo-ii\n"
                    "system: {}\nwine:\n  version: lutris-7.2-2-x86_64\n");
  // Taken from lutris/runners/wine, "../../escaped" leads to lutris/escaped, where a working wine
  // was installed above. The name itself therefore has to be refused, and the wine on PATH is
  // used.
  WriteTestFile(home_.In(".config/lutris/games/odd-1700000001.yml"),
                "game:\n  prefix: " + odd + "\nwine:\n  version: ../../escaped\n");
  // The indented Runner belongs to Parameters and names nothing to start; the one at the left
  // margin, soda-7.0-9, is the bottle's runner.
  WriteTestFile(JoinPath({bottle, "bottle.yml"}),
                "Arch: win64\nName: D2\nParameters:\n  Runner: other\nRunner: soda-7.0-9\n");
  // system.reg is what marks a folder as a Wine prefix. The "copy" folder below gets none, so its
  // drive_c alone does not make it one.
  for (const std::string& prefix : {lutris, odd, bottle, plain})
    WriteTestFile(JoinPath({prefix, "system.reg"}), "WINE REGISTRY Version 2\n");

  const std::string inherited = home_.In(".wine");  // The launcher's own WINEPREFIX.
  struct Case {
    const char* name;
    std::string game, prefix, wine;
  } cases[] = {
      {"Lutris", lutris + "/drive_c/Diablo II", lutris, lutrisWine},
      {"Bottles", bottle + "/drive_c/Program Files (x86)/Diablo II", bottle, bottlesWine},
      {"a runner that leads elsewhere", odd + "/drive_c/games/Diablo II", odd, pathWine},
      {"a prefix no game manager names", plain + "/drive_c/games/Diablo II", plain, pathWine},
      {"a drive_c that is no prefix", home_.In("copy/drive_c/Diablo II"), inherited, pathWine},
      {"no Wine prefix at all", game_, inherited, pathWine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeGameFolder(c.game);
    const std::string exe = JoinPath({c.game, "d2.exe"});
    WriteTestFile(exe, "MZ, a Windows program");
    (void)fs::Remove(record);
    ASSERT_TRUE(Make(exe_)->Play(Local(c.game)).OK);
    // The script's order: the prefix, the wine that ran, then its arguments, of which the first is
    // the client. In the last two cases no prefix is found, so the inherited one shows through.
    EXPECT_EQ(test::ReadStandInRecord(record),
              (std::vector<std::string>{c.prefix, c.wine, exe, "-skiptobnet", "-local"}));
  }
}

// The start is the answer, as always; beside it the answer says that the update failed,
// why, and what was started instead.
TEST_F(LauncherActionsTest, PlayStartsTheClientEvenWhenTheUpdateFailsAndSaysSo) {
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  ScopedEnv unreachable("TQ_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
  const std::string line = ErrorHint(ErrorKind::Connect);
  struct Case {
    const char* name;
    std::optional<std::string> state;  // The mod folder's state file, if any.
    std::string hint;
  };
  const Case cases[] = {
      {"a release installed", R"({"version": "1.1.0"})",
       "The update failed, so the installed version v1.1.0 was started. " + line},
      {"nothing installed", std::nullopt,
       "The update failed and no version of the mod is installed, so the game was started "
       "without it. " +
           line},
      {"a state file that does not read", "{",
       "The update failed, so the game was started with the mod's files as they are. " + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(ModFile("launcher-state.json"));
    if (c.state) WriteTestFile(ModFile("launcher-state.json"), *c.state);
    (void)fs::Remove(launched_);
    const ActionResult r = Make(exe_)->Play(Local(game_));
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Message, "Launched d2.exe (127.0.0.1)");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Hint, c.hint);
    EXPECT_THAT(r.UpdateError, HasSubstr("127.0.0.1:1"));
    EXPECT_NE(ToJson(r).find(R"("updateError":")"), std::string::npos);
    EXPECT_TRUE(Launched());
  }
}

// While the game started from this launcher runs, and for a moment after any start,
// Play says so and does nothing else but save; once the game has ended it starts one.
TEST_F(LauncherActionsTest, PlayStartsNoSecondGameWhileTheFirstRuns) {
  release_.Publish("1.0", {});
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  WriteTestFile(launched_ + ".hold");  // The game runs until this goes.
  auto app = Make(exe_);
  ASSERT_TRUE(app->Play(Local(game_)).OK);
  ASSERT_TRUE(Launched());
  (void)fs::Remove(launched_);
  const size_t requests = release_.Requested().size();
  const ActionResult again = [&] {
    Config windowed = Local(game_);
    windowed.Windowed = true;
    return app->Play(windowed);
  }();
  EXPECT_FALSE(again.OK);
  EXPECT_EQ(again.Error, "Tarnquill Diablo 2 is already running (started from this launcher)");
  EXPECT_EQ(again.Hint, "Switch to the game's window, or close the game before you play again.");
  EXPECT_TRUE(Read(ModFile("launcher-config.json")).Windowed);  // Still saved first.
  EXPECT_EQ(release_.Requested().size(), requests);             // Nothing fetched.

  // Past the first moments, a game that still runs still counts.
  std::this_thread::sleep_for(3200ms);
  EXPECT_EQ(app->Play(Local(game_)).Error, again.Error);
  ASSERT_TRUE(fs::Remove(launched_ + ".hold"));
  ActionResult ended;
  for (int i = 0; i < 200 && !ended.OK; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = app->Play(Local(game_));
  }
  EXPECT_TRUE(ended.OK) << ended.Error;
  ASSERT_TRUE(Launched());
  // A game gone at once (one that hands over to another process) still counts for the
  // first moments: a second click comes fast.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app->Play(Local(game_)).Error, again.Error);
}

TEST_F(LauncherActionsTest, PlayCancelledDuringTheUpdateDoesNotStartTheClient) {
  release_.Publish("1.0", {{"patch.dll", "code"}});
  InstallClient(JoinPath({game_, "TarnquillD2"}));
  auto app = Make(exe_);
  CancelContext stop;
  // Cancelled before Play begins, so the outcome does not hang on timing. The release and the
  // client are both good, which leaves the cancelled context as the sole reason not to start.
  stop.Cancel();
  const ActionResult r = app->Play(Local(game_), stop);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_EQ(r.Hint, ErrorHint(ErrorKind::Canceled));
  EXPECT_FALSE(Launched());
  EXPECT_EQ(Read(ModFile("launcher-config.json")), Local(game_));  // Still saved first.
}

TEST_F(LauncherActionsTest, ACancelledUpdateKeepsThePartAndTheNextOneContinuesIt) {
  const std::string content(2 * 1024 * 1024, 'b');  // Large enough to keep its part.
  const size_t half = content.size() / 2;
  std::atomic<bool> partSent{false};
  std::mutex mu;
  std::vector<std::string> ranges;  // The Range header of each request for the file.
  std::string manifest;
  test::RawHttpServer server([&](const test::ServerRequest& req, test::ServerConn& conn) {
    if (req.target == "/manifest.json") return conn.Respond(200, manifest);
    const std::string range = req.Header("Range");
    {
      std::lock_guard lock(mu);
      ranges.push_back(range);
    }
    if (range.empty()) {
      // Half the body, then nothing until the run gives up on it.
      conn.Write("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                 std::to_string(content.size()) + "\r\n\r\n" + content.substr(0, half));
      partSent = true;
      conn.HoldOpen(60s);
      return conn.CloseAfter();
    }
    conn.Respond(206, content.substr(half),
                 {{"ETag", "\"v1\""},
                  {"Content-Range", "bytes " + std::to_string(half) + "-" +
                                        std::to_string(content.size() - 1) + "/" +
                                        std::to_string(content.size())}});
  });
  Manifest m;
  m.Version = "1.0";
  m.Files = {
      {"big.mpq", server.Url("/big.mpq"), Sha(content), static_cast<int64_t>(content.size())}};
  manifest = ToJson(m);
  ScopedEnv url("TQ_MANIFEST_URL", server.Url("/manifest.json"));
  auto app = Make(exe_);
  const StagedFile staged(ModFile("big.mpq"), Sha(content));

  CancelContext stop;
  ActionResult cancelled;
  std::thread run([&] { cancelled = app->CheckAndUpdate(stop); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!(partSent && fs::Exists(staged.path()) &&
           std::filesystem::file_size(staged.path()) >= half) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  stop.Cancel();
  run.join();
  EXPECT_FALSE(cancelled.OK);
  EXPECT_THAT(cancelled.Error, HasSubstr("context canceled"));
  EXPECT_EQ(cancelled.Hint, ErrorHint(ErrorKind::Canceled));
  EXPECT_FALSE(fs::Exists(ModFile("big.mpq")));
  ASSERT_TRUE(fs::Exists(staged.path()));
  EXPECT_EQ(std::filesystem::file_size(staged.path()), half);
  EXPECT_TRUE(fs::Exists(staged.metaPath()));

  events_.clear();
  const ActionResult next = app->CheckAndUpdate();
  ASSERT_TRUE(next.OK) << next.Error;
  EXPECT_EQ(next.Message, "Updated 1 file(s) to v1.0.");
  // The part kept counts as done from the first event on: what the events add up to
  // afterwards, which a speed is made of, is only what this run moved.
  ASSERT_FALSE(events_.empty());
  for (const ProgressEvent& e : events_) {
    SCOPED_TRACE(e.Stage + " " + std::to_string(e.BytesDone));
    EXPECT_GE(e.BytesDone, static_cast<int64_t>(half));
    EXPECT_EQ(e.BytesToFetch, static_cast<int64_t>(content.size()));
  }
  EXPECT_EQ(events_.front().BytesDone, static_cast<int64_t>(half));
  EXPECT_EQ(events_.back().BytesDone, static_cast<int64_t>(content.size()));
  EXPECT_EQ(fs::ReadFile(ModFile("big.mpq")).value(), content);
  std::lock_guard lock(mu);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
}

TEST_F(LauncherActionsTest, PlayNamesWhatIsMissingWhenThereIsNoClient) {
  auto app = Make(exe_);
  release_.Publish("1.0", {});
  EXPECT_EQ(app->Play(Local(game_)).Error,
            "d2.exe not found at " + JoinPath({game_, "TarnquillD2", "d2.exe"}));

  release_.Publish("1.1", {{"x.dll", "x"}}, {"x.dll"});
  // When the update has failed too, its error is passed on in place of the path, since it explains
  // why no client is there.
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
  // Only the beginning is compared; what follows is the system's own wording and differs between
  // platforms.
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
  EXPECT_EQ(Read(JoinPath({bad, "TarnquillD2", "launcher-config.json"})), c);
  Config remembered = c;
  remembered.D2Dir = "";  // The user's folder remembers no folder that failed the check.
  EXPECT_EQ(Read(home_.UserSettingsFile()), remembered);
  EXPECT_TRUE(release_.Requested().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::Exists(launched_));
}

TEST_F(LauncherActionsTest, UsesTheStoredManifestAddressWhenTheVariableIsUnset) {
  // Undoes the fixture's setting for this test; otherwise the stored address would not be used.
  ScopedEnv unset("TQ_MANIFEST_URL", std::nullopt);
  Config stored = Local(game_);
  // The spaces have to be trimmed before the address is used, or the request would not reach the
  // server.
  stored.ManifestURL = " " + release_.ManifestURL() + " ";
  ASSERT_TRUE(SaveConfig(JoinPath({exe_, "launcher-config.json"}), stored));
  release_.Publish("3.0", {});
  auto app = Make(exe_);
  Config sent = Local(game_);
  sent.ManifestURL = "http://127.0.0.1:1/elsewhere.json";
  // No client is installed, so Play itself fails at the end. Its update has run by then, and that
  // is what the checks look at.
  app->Play(sent);
  EXPECT_EQ(release_.Requested(), std::vector<std::string>{"/manifest.json"});
  EXPECT_EQ(app->GetState().Version, "3.0");
}

TEST_F(LauncherActionsTest, ServesSeveralThreadsAtOnce) {
  release_.Publish("1.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  auto app = Make(exe_);
  std::vector<std::thread> threads;
  // One kind of call for each thread: different kinds overlap freely, while no two updates run at
  // once, which the fixture's unlocked progress sink also relies on.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        switch (t) {
          case 0: app->SaveConfig(Local(game_)); break;  // Saves never overlap.
          case 1: EXPECT_TRUE(app->GetState().Validation.Valid); break;
          case 2: app->CheckStatus(); break;
          case 3: {
            const ActionResult r = app->CheckAndUpdate();
            EXPECT_TRUE(r.OK) << r.Error;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(app->GetState().Version, "1.0");
}

// A release of one file whose manifest and file requests a test holds until it lets them
// go; the manifest request numbered `holdManifest` (from 1) waits too.
class HeldRelease {
 public:
  explicit HeldRelease(int holdManifest = 0)
      : holdManifest_(holdManifest),
        server_(
            [this](const test::ServerRequest& req, test::ServerConn& conn) { Serve(req, conn); }) {}
  ~HeldRelease() { Release(); }

  std::string ManifestURL() const { return server_.Url("/manifest.json"); }
  int ManifestRequests() const { return manifests_.load(); }
  bool FileAsked() const { return fileAsked_.load(); }
  void Release() { released_ = true; }

 private:
  void Serve(const test::ServerRequest& req, test::ServerConn& conn) {
    if (req.target == "/manifest.json") {
      if (++manifests_ == holdManifest_) conn.HoldOpen(20s);
      Manifest m;
      m.Version = "2.0";
      m.Files = {{"big.dat", server_.Url("/big.dat"), Sha(kContent),
                  static_cast<int64_t>(kContent.size())}};
      return conn.Respond(200, ToJson(m));
    }
    fileAsked_ = true;
    while (!released_) std::this_thread::sleep_for(2ms);
    conn.Respond(200, kContent);
  }

  inline static const std::string kContent = "held content";
  const int holdManifest_;
  std::atomic<int> manifests_{0};
  std::atomic<bool> fileAsked_{false};
  std::atomic<bool> released_{false};
  test::RawHttpServer server_;
};

TEST_F(LauncherActionsTest, NoAnnouncementIsFetchedWhileAnUpdateRunsAndOneUnderWayEndsForIt) {
  // The first manifest request (the announcement's) is held; the update's is answered.
  HeldRelease release(/*holdManifest=*/1);
  ScopedEnv url("TQ_MANIFEST_URL", release.ManifestURL());
  auto app = Make(exe_);
  std::thread announcer([&] { EXPECT_EQ(app->AnnounceUpdate().Text, ""); });
  while (release.ManifestRequests() < 1) std::this_thread::sleep_for(1ms);
  std::thread updater([&] {
    const ActionResult r = app->CheckAndUpdate();
    EXPECT_TRUE(r.OK) << r.Error;
  });
  // The announcement under way ended once the update began.
  announcer.join();
  while (!release.FileAsked()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(release.ManifestRequests(), 2);

  // While the update runs, a look for a new release asks nothing.
  EXPECT_EQ(app->AnnounceUpdate(), Announcement{});
  EXPECT_EQ(release.ManifestRequests(), 2);
  release.Release();
  updater.join();
  EXPECT_EQ(app->AnnounceUpdate(), Announcement{}) << "in line with the release";
  EXPECT_EQ(release.ManifestRequests(), 3);
}

TEST_F(LauncherActionsTest, APauseHoldsOnlyARunAndEndsWithIt) {
  HeldRelease release;
  ScopedEnv url("TQ_MANIFEST_URL", release.ManifestURL());
  auto app = Make(exe_);
  EXPECT_FALSE(app->PauseUpdate()) << "nothing runs that could be held";

  CancelContext stop;
  std::thread updater([&] {
    const ActionResult r = app->CheckAndUpdate(stop);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Hint, ErrorHint(ErrorKind::Canceled));
  });
  while (!release.FileAsked()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(app->PauseUpdate());
  release.Release();
  // Cancel still ends a paused run, and the end of the run lets the client go on.
  stop.Cancel();
  updater.join();
  const ActionResult again = app->CheckAndUpdate();
  EXPECT_TRUE(again.OK) << again.Error;
  EXPECT_EQ(again.Message, "Updated 1 file(s) to v2.0.");
}

TEST_F(LauncherActionsTest, ThePageChoosesOnlyAmongTheChannelsASignedReleaseOffers) {
  test::RouteServer server;
  const PrivateKey key = ParsePrivateKey(kTestPrivateKey).value();
  auto publish = [&](const std::string& path, const std::string& channel, bool sign) {
    Manifest m;
    m.Version = channel.empty() ? "1.0" : "1.0-" + channel;
    m.Channel = channel;
    m.Serial = 1;
    m.Expires = "2099-01-01T00:00:00Z";
    if (channel.empty()) m.Channels = {{"beta", "Public beta", server.Url("/beta.json")}};
    const std::string text = ToJson(m);
    server.Route(path, text);
    if (sign)
      server.Route(path + ".sig",
                   FormatSignature(SignMessage(key, {text.data(), text.size()}).value()));
  };
  const std::vector<OfferedChannel> offered = {{"beta", "Public beta", server.Url("/beta.json")}};
  auto choose = [](LauncherApp& app, const std::string& channel) {
    Config c = Local(app.GetState().Config.D2Dir);
    c.Channel = channel;
    return app.SaveConfig(c).Config.Channel;
  };

  ScopedEnv live("TQ_MANIFEST_URL", server.Url("/live.json"));
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    publish("/live.json", "", sign);
    UpdateOptions options;
    if (sign) options.releaseKeys = std::vector{key.publicKey};
    LauncherApp app(exe_, nullptr, kTestRealm, options);
    app.AnnounceUpdate();
    if (!sign) {
      EXPECT_EQ(app.GetState().Channels, std::vector<OfferedChannel>{});
      EXPECT_EQ(choose(app, "beta"), "") << "an unsigned release offers nothing";
      continue;
    }
    EXPECT_EQ(app.GetState().Channels, offered);
    EXPECT_EQ(choose(app, "ptr"), "") << "a channel no release offers";
    EXPECT_EQ(choose(app, "beta"), "beta");
    EXPECT_EQ(Read(ModFile("launcher-config.json")).Channel, "beta");
    EXPECT_EQ(choose(app, ""), "beta") << "a page without a picker keeps the channel";
    EXPECT_EQ(choose(app, "live"), "");
    EXPECT_EQ(choose(app, "beta"), "beta");
    // The chosen channel comes from where the signed release offered it.
    publish("/beta.json", "beta", true);
    const ActionResult r = app.CheckAndUpdate();
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Version, "1.0-beta");
  }
}

}  // namespace
}  // namespace tq
