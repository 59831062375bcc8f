/*
 * Checks the environment queries against real temporary folders and variables set for the length
 * of a scope. Expectations that hold on every platform come first or stand alone; those that rest
 * on POSIX paths or XDG variables run only where Posix() is true. The executable test looks at the
 * test program itself, so it depends on that program's file name.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

bool Posix() { return NativePathStyle() == PathStyle::Posix; }

TEST(UserConfigDir, FollowsTheXdgRulesOrAppData) {
  TempDir home;
  const std::string config = JoinPath({home.path(), "elsewhere"});
  ScopedEnv homeVar("HOME", home.path());
  // Off POSIX, APPDATA names the same folder that XDG_CONFIG_HOME names below, so one expectation
  // serves both platforms.
  ScopedEnv appData("APPDATA", Posix() ? std::nullopt : std::optional(config));
  ScopedEnv xdg("XDG_CONFIG_HOME", config);
  EXPECT_EQ(UserConfigDir(), config);
  if (!Posix()) return;
  // Each row gives both variables, since the default depends on HOME as soon as the XDG value is
  // unset, empty or relative. With neither set there is no folder to name, and the result is
  // empty.
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {std::nullopt, home.path(), JoinPath({home.path(), ".config"})},
      {"", home.path(), JoinPath({home.path(), ".config"})},
      {"relative/config", home.path(), JoinPath({home.path(), ".config"})},  // Not absolute.
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    // These sit in the loop body, so each row's values end with its pass and do not reach the next
    // row.
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(UserConfigDir(), c.want);
  }
}

TEST(IsInstalledProgramFolder, HoldsForSystemFoldersAndFoldersThatCannotBeWritten) {
  TempDir tmp;
  EXPECT_FALSE(IsInstalledProgramFolder(tmp.path()));
  // The parent is writable, but the folder itself is missing, and that alone must give true.
  EXPECT_TRUE(IsInstalledProgramFolder(JoinPath({tmp.path(), "missing"})));
  EXPECT_EQ(fs::ReadDir(tmp.path()).value().size(), 0u);  // Trying leaves nothing behind.
  if (Posix()) {
    // The trailing slash in "/usr/bin/" checks that the path is cleaned before it is compared with
    // the list.
    for (const char* dir : {"/usr/bin", "/usr/bin/", "/usr/local/bin", "/usr/games"})
      EXPECT_TRUE(IsInstalledProgramFolder(dir)) << dir;
  }
}

TEST(IsPackageManagedFolder, HoldsUnderUsrButNotUsrLocal) {
  if (!Posix()) {
    EXPECT_FALSE(IsPackageManagedFolder("C:\\Program Files\\Tarnquill"));
    return;
  }
  // The near misses guard the slash after a prefix: "/usrx/bin" is outside "/usr", while
  // "/usr/localx/bin" is inside "/usr" and not part of "/usr/local". "/usr/../usr/bin" must be
  // resolved before it is compared.
  const struct {
    const char* dir;
    bool managed;
  } cases[] = {
      {"/usr/bin", true},
      {"/usr/bin/", true},
      {"/usr/lib/tarnquill", true},
      {"/usr/games", true},
      {"/bin", true},
      {"/sbin", true},
      {"/usr/../usr/bin", true},
      {"/usr/local/bin", false},
      {"/usr/local", false},
      {"/usrx/bin", false},
      {"/opt/tarnquill", false},
      {"/home/p/Games", false},
      {"/usr/localx/bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(IsPackageManagedFolder(c.dir), c.managed);
  }
}

TEST(ExecutablePath, NamesTheRunningProgramInItsFolder) {
  const std::string exe = ExecutablePath();
  // An assertion that stops the test, as an empty path would make the checks on its parent and
  // name meaningless.
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(ParentPath(exe), ExecutableDir());
  // Renaming the test program to something without this start breaks the check.
  EXPECT_TRUE(BaseName(exe).starts_with("platform_tests")) << exe;
  EXPECT_TRUE(fs::Exists(exe));
}

}  // namespace
}  // namespace tq
