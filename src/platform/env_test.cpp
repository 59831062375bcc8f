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
  ScopedEnv appData("APPDATA", Posix() ? std::nullopt : std::optional(config));
  ScopedEnv xdg("XDG_CONFIG_HOME", config);
  EXPECT_EQ(UserConfigDir(), config);
  if (!Posix()) return;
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
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(UserConfigDir(), c.want);
  }
}

TEST(IsInstalledProgramFolder, HoldsForSystemFoldersAndFoldersThatCannotBeWritten) {
  TempDir tmp;
  EXPECT_FALSE(IsInstalledProgramFolder(tmp.path()));
  EXPECT_TRUE(IsInstalledProgramFolder(JoinPath({tmp.path(), "missing"})));
  EXPECT_EQ(fs::ReadDir(tmp.path()).value().size(), 0u);  // Trying leaves nothing behind.
  if (Posix()) {
    for (const char* dir : {"/usr/bin", "/usr/bin/", "/usr/local/bin", "/usr/games"})
      EXPECT_TRUE(IsInstalledProgramFolder(dir)) << dir;
  }
}

}  // namespace
}  // namespace tq
