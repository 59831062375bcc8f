/*
 * Pins down how versions are ordered and refused, and how a build is found by platform. The
 * ordering cases run from one table through IsNewerVersion; the refusal test compares the whole
 * message, so rewording it in CheckLauncherVersion means changing it here too.
 */
#include "release/launcher_release.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

// The 30-digit pair is too large for a 64-bit integer and differs only in its last digit, so it
// holds only while parts are compared as text.
TEST(LauncherVersion, ComparesDottedWholeNumbersAndNeverTakesAnUnreadableOneForNewer) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.2.0", "0.1.0", true},
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"0.1.0", "0.1.0", false},
      {"0.1", "0.1.0", false},  // Missing parts are 0.
      {"0.1.0.1", "0.1", true},
      {"2", "1.99.99", true},
      {"01.2", "1.2", false},  // Leading zeros do not count.
      {"1.02", "1.1", true},
      {"123456789012345678901234567890", "123456789012345678901234567889", true},
      {"0.0.9", "0.1.0", false},
      // Not dotted whole numbers, on either side: never newer.
      {"0.2.0-beta", "0.1.0", false},
      {"v0.2.0", "0.1.0", false},
      {"0.2.", "0.1.0", false},
      {".2", "0.1.0", false},
      {"0..2", "0.1.0", false},
      {"", "0.1.0", false},
      {" 0.2.0", "0.1.0", false},
      {"0.2.0", "dev", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.current);
    EXPECT_EQ(IsNewerVersion(c.offered, c.current), c.newer);
  }
}

TEST(LauncherVersion, APublishedVersionMustReadAsOne) {
  EXPECT_TRUE(CheckLauncherVersion("0.2.0"));
  const Status refused = CheckLauncherVersion("0.2.0-rc1");
  // Stops here on success, since the next line reads the error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "launcher version \"0.2.0-rc1\" is no dotted whole numbers (such as 0.2.0); "
            "launchers would never take it for a newer one");
}

TEST(LauncherBuilds, AreFoundByTheirPlatform) {
  // Only the windows-x64 build has a file, so a count of 1 shows that the right build came back.
  const LauncherRelease release{"0.2.0",
                                {{"linux-x64", {}}, {"windows-x64", {{"a.exe", "", "", 0}}}}};
  ASSERT_NE(BuildFor(release, "windows-x64"), nullptr);
  EXPECT_EQ(BuildFor(release, "windows-x64")->Files.size(), 1u);
  EXPECT_EQ(BuildFor(release, "linux-arm64"), nullptr);
}

}  // namespace
}  // namespace tq
