/*
 * Exercises the settings file and the game-folder rules against real files in temporary folders,
 * from reading and saving through to finding the client program. Settings tests write text, call
 * LoadConfig, SaveConfig or KeepUnreadableSettings, and compare both the returned record and the
 * bytes left on disk. Folder tests build small trees and check which path or list of missing
 * archives comes back. Several tests are sequences in which each step relies on what the earlier
 * ones left behind, so their statements cannot be reordered freely. Tests that depend on the home
 * folder or on environment variables replace them for their own duration.
 */
#include "launcher/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "tests/support/game_folder.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/user_home.h"

namespace tq {
namespace {

// Builds an expected record from the defaults, so a case names just the fields that differ.
// `change` must take its Config by reference, or its edits would be lost.
Config With(auto change) {
  Config c = DefaultConfig();
  change(c);
  return c;
}

TEST(LoadConfig, AcceptsAndRefusesFilesByTheRules) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file at all
    // For a refused file this is DefaultConfig(), even when some of its keys were good: a partly
    // decoded record must not leak out.
    Config want;
    bool wantError;
  } cases[] = {
      {"no file", nullptr, DefaultConfig(), false},
      {"windowed only", R"({"windowed": true})", With([](Config& c) { c.Windowed = true; }), false},
      {"skipToBNet off", R"({"skipToBNet": false})", With([](Config& c) { c.SkipToBNet = false; }),
       false},
      {"capital keys, unknown keys", R"({"D2DIR": " /g ", "NOSOUND": true, "theme": "dark"})",
       With([](Config& c) {
         // The spaces stay, because loading does not trim; ValidateD2Dir does that later. Known
         // keys match in any letter case, while the unknown "theme" is kept as raw JSON text,
         // quotes included.
         c.D2Dir = " /g ";
         c.NoSound = true;
         c.OtherKeys = {{"theme", R"("dark")"}};
       }),
       false},
      {"only null", "null", DefaultConfig(), false},
      {"huge numbers under unknown keys keep every field",
       R"({"manifestUrl": "https://m", "comment": 1e400, "x": [-1e400], "windowed": true})",
       With([](Config& c) {
         // 1e400 is beyond the range of a double (about 1.8e308). Under an unknown key it must not
         // fail the load, whereas the same number under "windowed" is an error in a later case.
         c.ManifestURL = "https://m";
         c.Windowed = true;
       }),
       false},
      {"downloads at once", R"({"parallelDownloads": 8})",
       With([](Config& c) { c.ParallelDownloads = 8; }), false},
      {"downloads at once as text", R"({"parallelDownloads": "8"})", DefaultConfig(), true},
      {"huge number for a switch", R"({"windowed": 1e400})", DefaultConfig(), true},
      {"text for a switch discards the good keys",
       R"({"d2Dir": "/g", "localServer": true, "windowed": "yes"})", DefaultConfig(), true},
      {"syntax error after a valid d2Dir", R"({"d2Dir": "/g" "windowed": true})", DefaultConfig(),
       true},
      {"empty file", "", DefaultConfig(), true},
      {"byte-order mark", "\xEF\xBB\xBF{\"windowed\": true}", DefaultConfig(), true},
      {"top-level list", "[]", DefaultConfig(), true},
      {"trailing comma", R"({"windowed": true,})", DefaultConfig(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the "no file" case cannot pick up a file from the case before
    // it.
    TempDir tmp;
    const std::string path = JoinPath({tmp.path(), "launcher-config.json"});
    // A null pointer and "" differ here: the first leaves no file and gives the defaults, the
    // second writes an empty file, which is an error.
    if (c.contents) WriteTestFile(path, c.contents);
    const auto got = LoadConfig(path);
    // A file that does not read gives the defaults: the launcher starts from them.
    EXPECT_EQ(got.value_or(DefaultConfig()), c.want);
    // The comparison above cannot tell a refused file from one that reads as the defaults, such as
    // "null", so the error is checked on its own.
    EXPECT_EQ(!got, c.wantError);
    EXPECT_EQ(fs::Exists(path), c.contents != nullptr);  // Reading never writes.
  }
}

TEST(LoadConfig, PassesOnReadErrorsOtherThanAMissingFile) {
  TempDir tmp;
  const auto got = LoadConfig(tmp.path());  // A folder, not a file.
  ASSERT_FALSE(got);
  // A missing file is turned into the defaults, so a path that exists but cannot be read has to be
  // reported as something else.
  EXPECT_NE(got.error().kind(), ErrorKind::NotFound);

  // A file larger than any settings file is not read into memory whole.
  const std::string huge = JoinPath({tmp.path(), "launcher-config.json"});
  // The text is well-formed JSON, so size alone can cause the refusal: 1,048,576 letters plus 13
  // characters around them is 13 bytes over the limit.
  WriteTestFile(huge, "{\"d2Dir\": \"" + std::string(kConfigFileLimit, 'x') + "\"}");
  const auto big = LoadConfig(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::Refused);
}

TEST(SaveConfig, WritesTheSevenLineDefaultFile) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "launcher-config.json"});
  ASSERT_TRUE(SaveConfig(path, DefaultConfig()));
  // Compared byte for byte, including the two-space indent and the final newline. An empty
  // manifest address gets no line at all.
  EXPECT_EQ(fs::ReadFile(path).value(),
            "{\n"
            "  \"d2Dir\": \"\",\n"
            "  \"skipToBNet\": true,\n"
            "  \"windowed\": false,\n"
            "  \"noSound\": false,\n"
            "  \"localServer\": false\n"
            "}\n");
  EXPECT_FALSE(fs::Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so 0664 or 0666 also counts as 0644,
  // while 0600 or 0755 still fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(SaveConfig, StoresEscapedTextThatReadsBackUnchanged) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "deep", "er", "launcher-config.json"});
  // Fields are given by position: folder, skip to Battle.net, windowed, no sound, local server,
  // manifest address. Each switch is the opposite of its default, so one lost on the way out or
  // back would show in the final comparison.
  const Config c{"/games/Tom & Jerry <1.14d>", false, true, true, true, "https://m/x.json"};
  ASSERT_TRUE(SaveConfig(path, c));  // Missing folders are made first.
  const std::string text = fs::ReadFile(path).value();
  EXPECT_NE(text.find(R"("d2Dir": "/games/Tom \u0026 Jerry \u003c1.14d\u003e")"),
            std::string::npos);
  // With an address set, its line comes last, so it must end without a comma before the closing
  // brace.
  EXPECT_NE(text.find(R"(  "manifestUrl": "https://m/x.json")"
                      "\n}\n"),
            std::string::npos);
  const auto back = LoadConfig(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Keys of another launcher (a newer one, a mod team's) come back after ours as they were
// read, whatever their value; a file without them is written exactly as before.
TEST(SaveConfig, WritesBackTheKeysOfOtherLaunchersAfterItsOwn) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "launcher-config.json"});
  WriteTestFile(path, R"({"theme": "dark <&>", "d2Dir": "/g", "WINDOWED": true,
    "limits": {"a": [1, 2.5, null, false]}, "theme": "light", "skin": -3})");
  auto read = LoadConfig(path);
  ASSERT_TRUE(read) << read.error().message();
  Config loaded = *read;
  // A repeated key keeps its first position but takes its last value, so "theme" stays first and
  // holds "light". Values are held as compact JSON text, which is why the spaces inside "limits"
  // are gone.
  EXPECT_EQ(loaded.OtherKeys, (std::vector<JsonMember>{{"theme", R"("light")"},
                                                       {"limits", R"({"a":[1,2.5,null,false]})"},
                                                       {"skin", "-3"}}));
  loaded.NoSound = true;
  ASSERT_TRUE(SaveConfig(path, loaded));
  // The launcher's own keys come first, in their fixed order and spelling: "WINDOWED" returns as
  // "windowed", and "skipToBNet", absent from the input, is written with its default.
  EXPECT_EQ(fs::ReadFile(path).value(),
            "{\n"
            "  \"d2Dir\": \"/g\",\n"
            "  \"skipToBNet\": true,\n"
            "  \"windowed\": true,\n"
            "  \"noSound\": true,\n"
            "  \"localServer\": false,\n"
            "  \"theme\": \"light\",\n"
            "  \"limits\": {\"a\":[1,2.5,null,false]},\n"
            "  \"skin\": -3\n"
            "}\n");
  EXPECT_EQ(LoadConfig(path).value(), loaded);

  // The escapes are the writer's own, as for every text it writes.
  WriteTestFile(path, R"({"note": "<b>&"})");
  ASSERT_TRUE(SaveConfig(path, LoadConfig(path).value()));
  EXPECT_NE(fs::ReadFile(path).value().find(R"("note": "\u003cb\u003e\u0026")"), std::string::npos);
}

// Before a save replaces a file that does not read, the file is kept beside it, never
// over an earlier backup; a file that reads, or none, needs nothing kept.
TEST(KeepUnreadableSettings, MovesAFileThatDoesNotReadAsideUnderAFreeName) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "launcher-config.json"});
  EXPECT_EQ(KeepUnreadableSettings(path).value(), "");
  WriteTestFile(path, R"({"windowed": true})");
  EXPECT_EQ(KeepUnreadableSettings(path).value(), "");
  EXPECT_TRUE(fs::Exists(path));

  const char* broken[] = {R"({"windowed": true,})", R"({"d2Dir": "/g" "windowed": true})"};
  const std::string backups[] = {path + ".bak", path + ".bak2"};
  // The rounds build on each other: the first file takes ".bak", so the second finds that name in
  // use and must go to ".bak2".
  for (size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(broken[i]);
    WriteTestFile(path, broken[i]);
    EXPECT_EQ(KeepUnreadableSettings(path).value(), backups[i]);
    // The file is moved rather than copied, which leaves the path free for the save that follows.
    EXPECT_FALSE(fs::Exists(path));
    EXPECT_EQ(fs::ReadFile(backups[i]).value(), broken[i]);
  }
  // Checked again after the loop, since the second round could have overwritten the first backup.
  EXPECT_EQ(fs::ReadFile(backups[0]).value(), broken[0]);
}

TEST(SaveConfig, AFailedWriteLeavesTheOldFileUntouched) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "launcher-config.json"});
  WriteTestFile(path, "{\"windowed\": true}\n");
  // A folder where the temporary file should go makes writing it fail.
  ASSERT_TRUE(fs::MkdirAll(path + ".tmp", 0755));
  const Status s = SaveConfig(path, DefaultConfig());
  ASSERT_FALSE(s);
  // The message has to name the temporary path, as that is where the obstacle lies.
  EXPECT_NE(s.error().message().find(path + ".tmp"), std::string::npos);
  // The old file survives because it is replaced only by the rename, which comes after a
  // successful write.
  EXPECT_EQ(fs::ReadFile(path).value(), "{\"windowed\": true}\n");

  // A file where the folder should go makes creating folders fail; nothing is written.
  const std::string blocked = JoinPath({path, "launcher-config.json"});
  EXPECT_FALSE(SaveConfig(blocked, DefaultConfig()));
  EXPECT_EQ(fs::ReadFile(path).value(), "{\"windowed\": true}\n");
}

TEST(ActiveRealmHost, IsLoopbackForALocalServer) {
  EXPECT_EQ(ActiveRealmHost(With([](Config& c) { c.LocalServer = true; })), "127.0.0.1");
  EXPECT_EQ(ActiveRealmHost(DefaultConfig()), kDefaultRealmHost);
}

TEST(BuildLaunchArgs, AppendsTheSwitchesInTheirFixedOrder) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(BuildLaunchArgs(Config{"", true, true, true, true, ""}),
            (Args{"-skiptobnet", "-w", "-ns", "-local"}));
  EXPECT_EQ(BuildLaunchArgs(Config{"", false, false, true, false, ""}), (Args{"-ns"}));
  EXPECT_EQ(BuildLaunchArgs(Config{"", true, false, false, true, ""}),
            (Args{"-skiptobnet", "-local"}));
  // A plain Config{} has every switch off, unlike DefaultConfig(), which would yield
  // "-skiptobnet".
  EXPECT_EQ(BuildLaunchArgs(Config{}), Args{});
}

TEST(ValidateD2Dir, ComparesArchiveNamesWithoutRegardToCase) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names files, folders;
    bool valid;
    Names missing;
  } cases[] = {
      {"lower case", {"d2data.mpq", "d2exp.mpq", "patch_d2.mpq"}, {}, true, {}},
      {"capitals and mixed", {"D2DATA.MPQ", "D2Exp.Mpq", "Patch_D2.mpq", "Game.exe"}, {}, true, {}},
      {"only d2exp", {"d2exp.mpq"}, {}, false, {"d2data.mpq", "patch_d2.mpq"}},
      {"a folder named like an archive",
       {"d2data.mpq", "patch_d2.mpq"},
       {"d2exp.mpq"},
       false,
       {"d2exp.mpq"}},
      {"empty folder", {}, {}, false, {"d2data.mpq", "d2exp.mpq", "patch_d2.mpq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.files) WriteTestFile(JoinPath({tmp.path(), f}));
    // A folder with an archive's name does not stand in for the archive, so "d2exp.mpq" is still
    // reported missing.
    for (const auto& d : c.folders) ASSERT_TRUE(fs::MkdirAll(JoinPath({tmp.path(), d}), 0755));
    // The padding checks trimming: the result must carry the bare path, not the text as given.
    const ValidationResult r = ValidateD2Dir("  " + tmp.path() + "\t");
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.Dir, tmp.path());
    EXPECT_EQ(r.Missing, c.missing);
  }
}

TEST(ValidateD2Dir, ReportsEverythingMissingForNoUsableFolder) {
  const std::vector<std::string> all = {"d2data.mpq", "d2exp.mpq", "patch_d2.mpq"};
  // The last field is the not-found flag. Blank input leaves it false, since no folder was named,
  // yet all three archives are listed as missing.
  EXPECT_EQ(ValidateD2Dir(" \t\n"), (ValidationResult{false, "", all, false}));
  EXPECT_EQ(ValidateD2Dir(""), (ValidationResult{false, "", all, false}));
  TempDir tmp;
  // A folder that is not there is told apart from one without the archives.
  const std::string missing = JoinPath({tmp.path(), "nope"});
  EXPECT_EQ(ValidateD2Dir(" " + missing + " "), (ValidationResult{false, missing, all, true}));
  EXPECT_EQ(ToJson(ValidateD2Dir(missing)), R"({"valid":false,"dir":")" +
                                                test::JsonPathText(missing) +
                                                R"(","missing":["d2data.mpq","d2exp.mpq",)"
                                                R"("patch_d2.mpq"],"notFound":true})");
  const std::string file = JoinPath({tmp.path(), "file"});
  WriteTestFile(file);
  // A plain file counts as a folder that was not found, unlike the existing but empty folder on
  // the next line.
  EXPECT_EQ(ValidateD2Dir(file), (ValidationResult{false, file, all, true}));
  EXPECT_EQ(ValidateD2Dir(tmp.path()), (ValidationResult{false, tmp.path(), all, false}));

  MakeGameFolder(tmp.path());
  // For a valid folder the empty list is written as null and the "notFound" key is left out.
  EXPECT_EQ(ToJson(ValidateD2Dir(tmp.path())),
            R"({"valid":true,"dir":")" + test::JsonPathText(tmp.path()) + R"(","missing":null})");
}

TEST(ExpandHome, ALeadingTildeIsTheHomeFolder) {
  ScopedUserHome home;
  ScopedEnv profile("USERPROFILE", home.path());
  const std::string sep(1, PathSeparator(NativePathStyle()));
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", home.path()},
      {"~/Games/Diablo II", JoinPath({home.path(), "Games", "Diablo II"})},
      {"~" + sep + "Games", JoinPath({home.path(), "Games"})},
      {"~/", home.path()},
      {"~player/Games", "~player/Games"},
      {sep + "games" + sep + "~", sep + "games" + sep + "~"},
      {" ~/Games", " ~/Games"},
      {"", ""},
  };
  // Only a tilde at the very start, alone or before a separator, is replaced. "~player/Games" and
  // " ~/Games" therefore stay as they are, and "~/" gives the home folder without a trailing
  // separator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandHome(c.in), c.out);
  }
  // Both variables must be unset: with either one left, a home folder might still be known and the
  // path would change.
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noProfile("USERPROFILE", std::nullopt);
  EXPECT_EQ(ExpandHome("~/Games"), "~/Games");
}

class DetectD2DirTest : public ::testing::Test {
 protected:
  // Candidates inside Wine prefixes come from this home, never the user's own.
  ScopedUserHome home_;
  TempDir root_;
  std::string In(std::string_view rel) { return JoinPath({root_.path(), rel}); }
};

TEST_F(DetectD2DirTest, TriesTheLauncherFolderThenItsParentThenTheFixedFolders) {
  // The launcher's folder lies inside the game folder, so `game` is also the parent that the
  // search tries second.
  const std::string game = In("game"), launcher = In("game/launcher");
  EXPECT_EQ(DetectD2Dir(launcher), "");

  // Where the fixed folders live here; on Windows they are the machine's own, which
  // a test may only make in a throwaway Wine prefix.
  const std::string programFiles = NativeWindowsFolder("C:\\Program Files\\Diablo II");
  const std::string games = NativeWindowsFolder("C:\\games\\Diablo II");
  const bool fixedInTemp = programFiles.starts_with(home_.path());
  if (fixedInTemp || test::MayUseFixedFolders()) {
    // These checks must come before the clean-up object exists, because it deletes both trees and
    // must never remove folders that were already there.
    ASSERT_FALSE(fs::Exists(programFiles));
    ASSERT_FALSE(fs::Exists(ParentPath(games)));
    // Only what this test made is removed again (the prefix's own folders stay).
    struct Cleanup {
      std::vector<std::string> made;
      // Runs even when a failed assertion leaves the test early. The error_code form of remove_all
      // reports failures without throwing, which matters in a destructor.
      ~Cleanup() {
        std::error_code ec;
        for (const auto& p : made) std::filesystem::remove_all(p, ec);
      }
    } cleanup{{programFiles, ParentPath(games)}};
    // Folders are made from the lowest priority to the highest and none is removed in between, so
    // each new one has to win over those already valid.
    MakeGameFolder(programFiles);
    EXPECT_EQ(DetectD2Dir(launcher), programFiles);
    MakeGameFolder(games);
    EXPECT_EQ(DetectD2Dir(launcher), games);
  }

  MakeGameFolder(game);
  EXPECT_EQ(DetectD2Dir(launcher), game);
  MakeGameFolder(launcher);
  EXPECT_EQ(DetectD2Dir(launcher), launcher);
}

TEST_F(DetectD2DirTest, LooksInsideTheGameManagersWinePrefixesInOrder) {
  if (NativePathStyle() != PathStyle::Posix) GTEST_SKIP() << "no Wine prefixes on Windows";
  // The prefix named by WINEPREFIX is searched before the default ~/.wine, as the first two
  // entries of `found` show.
  ScopedEnv prefix("WINEPREFIX", home_.In("prefixes/chosen"));
  // This prefix starts with "~" and the next file's is a quoted absolute path, so both spellings
  // have to be understood.
  WriteTestFile(home_.In(".config/lutris/games/diablo-ii-123.yml"),
                "game:\n  exe: drive_c/x/Game.exe\n  prefix: ~/prefixes/lutris-config\n");
  WriteTestFile(home_.In(".local/share/lutris/games/d2.yml"),
                "game:\n  prefix: '" + home_.In("prefixes/lutris-data") + "'\n");
  WriteTestFile(home_.In(".config/lutris/system.yml"), "system:\n  game_path: ~/MyGames\n");

  // In the order they are searched; each is broken in turn to reveal the next.
  const std::vector<std::string> found = {
      home_.In("prefixes/chosen/drive_c/Games/Diablo II"),
      home_.In(".wine/drive_c/Program Files/Diablo II"),
      home_.In("prefixes/lutris-config/drive_c/Program Files (x86)/Diablo II"),
      home_.In("prefixes/lutris-data/drive_c/games/Diablo II"),
      home_.In("MyGames/diablo-ii/drive_c/D2Dev/114d-clean"),
      home_.In(".local/share/bottles/bottles/Diablo/drive_c/Program Files/Diablo II"),
      home_.In(".var/app/com.usebottles.bottles/data/bottles/bottles/D2/drive_c/Games/Diablo II"),
  };
  for (const std::string& dir : found) MakeGameFolder(dir);
  // Only the fixed folders of each prefix count: nothing deeper, and no other folder
  // of the home (~/Games is not the games folder once system.yml names another).
  MakeGameFolder(home_.In("MyGames/diablo-ii/drive_c/Games/Diablo II/old"));
  MakeGameFolder(home_.In("Games/d2/drive_c/Games/Diablo II"));
  MakeGameFolder(home_.In("Diablo II"));

  const std::string launcher = In("launcher");
  for (const std::string& dir : found) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(DetectD2Dir(launcher), dir);
    // Removing one archive is enough to make this folder invalid, so the next round must fall
    // through to the next entry.
    ASSERT_TRUE(fs::Remove(JoinPath({dir, "d2data.mpq"})));
  }
  // The three decoy folders are still complete at this point, so an empty result shows that none
  // of them is ever a candidate.
  EXPECT_EQ(DetectD2Dir(launcher), "");
}

TEST_F(DetectD2DirTest, FindsNothingWithoutAnyValidCandidate) {
  EXPECT_EQ(DetectD2Dir(In("a/b")), "");
  EXPECT_EQ(DetectD2Dir(""), "");
}

TEST(ClientExePath, PrefersTheModFolderThenTheGameFolder) {
  TempDir tmp;
  const std::string modExe = JoinPath({tmp.path(), "TarnquillD2", "d2.exe"});
  const std::string gameExe = JoinPath({tmp.path(), "d2.exe"});
  // With no client anywhere the mod folder's path is still returned, so a result does not prove
  // that the file exists.
  EXPECT_EQ(ClientExePath(tmp.path()), modExe);  // Neither exists.
  WriteTestFile(gameExe);
  EXPECT_EQ(ClientExePath(tmp.path()), gameExe);
  WriteTestFile(modExe);
  EXPECT_EQ(ClientExePath(tmp.path()), modExe);
  const std::string sep(1, PathSeparator(NativePathStyle()));
  // The trailing separator on the game folder must not be doubled when the mod folder's name is
  // added.
  EXPECT_EQ(ModDir(sep + "games" + sep + "d2" + sep),
            sep + "games" + sep + "d2" + sep + "TarnquillD2");
}

}  // namespace
}  // namespace tq
