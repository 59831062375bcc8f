// Game-folder rules on Windows itself: drive letters, the machine's own fixed
// folders, and a file system that ignores letter case.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "launcher/config.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

TEST(WindowsGameFolder, PathsKeepTheirVolume) {
  struct Case {
    const char* dir;
    const char* mod;
  } cases[] = {
      {"C:\\", "C:\\TarnquillD2"},
      {"C:\\Program Files (x86)\\Diablo II\\", "C:\\Program Files (x86)\\Diablo II\\TarnquillD2"},
      {"c:/games//d2", "c:\\games\\d2\\TarnquillD2"},
      {"\\\\nas\\games\\Diablo II", "\\\\nas\\games\\Diablo II\\TarnquillD2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ModDir(c.dir), c.mod);
  }
  EXPECT_EQ(NativeWindowsFolder("C:\\Games\\Diablo II"), "C:\\Games\\Diablo II");
}

TEST(WindowsGameFolder, ClientLookupIgnoresLetterCase) {
  TempDir tmp;
  WriteTestFile(JoinPath({tmp.path(), "TARNQUILLD2", "D2.EXE"}));
  EXPECT_EQ(ClientExePath(tmp.path()), JoinPath({tmp.path(), "TarnquillD2", "d2.exe"}));
}

// The five fixed folders are the machine's own C:\ folders; they are made only in a
// throwaway Wine prefix that the test runner marks as such.
class WindowsFixedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::MayUseFixedFolders())
      GTEST_SKIP()
          << "needs a scratch drive C: (a fresh Wine prefix with TQ_TEST_SCRATCH_DRIVE_C=1)";
    for (const char* top : {"C:\\D2Dev", "C:\\games", "C:\\Program Files (x86)\\Diablo II",
                            "C:\\Program Files\\Diablo II"})
      ASSERT_FALSE(fs::Exists(top)) << top << " exists already; the drive is not a scratch one";
  }
  void TearDown() override {
    std::error_code ec;
    for (const char* top : {"C:\\D2Dev", "C:\\games", "C:\\Program Files (x86)\\Diablo II",
                            "C:\\Program Files\\Diablo II"})
      std::filesystem::remove_all(top, ec);
  }

  TempDir launcher_;
};

TEST_F(WindowsFixedFolders, EachIsFoundExactlyAsListedInItsTurn) {
  const std::string launcher = JoinPath({launcher_.path(), "launcher"});
  EXPECT_EQ(DetectD2Dir(launcher), "");
  // Made from the last to the first: each new one comes earlier and wins.
  MakeGameFolder("C:\\Program Files\\Diablo II");
  EXPECT_EQ(DetectD2Dir(launcher), "C:\\Program Files\\Diablo II");
  MakeGameFolder("C:\\Program Files (x86)\\Diablo II");
  EXPECT_EQ(DetectD2Dir(launcher), "C:\\Program Files (x86)\\Diablo II");
  // "C:\Games" and "C:\games" are one folder here; the earlier spelling is reported.
  MakeGameFolder("C:\\Games\\Diablo II");
  EXPECT_EQ(DetectD2Dir(launcher), "C:\\games\\Diablo II");
  MakeGameFolder("C:\\D2Dev\\114d-clean");
  EXPECT_EQ(DetectD2Dir(launcher), "C:\\D2Dev\\114d-clean");
  // The launcher's own folder and its parent still come first.
  MakeGameFolder(launcher_.path());
  EXPECT_EQ(DetectD2Dir(launcher), launcher_.path());
}

}  // namespace
}  // namespace tq
