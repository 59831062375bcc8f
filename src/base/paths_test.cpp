/*
 * Checks the lexical path functions against literal inputs and results. The calls pass their style
 * outright instead of taking the native one, so both rule sets are exercised on whichever platform
 * runs the tests. Where a test loops over a table, SCOPED_TRACE adds the row's input to a failure
 * message, since the assertion line is shared by the whole table. The paths need not exist,
 * because everything compared here is computed from text.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tq {
namespace {

using enum PathStyle;

// Cleaning must not create a volume name that the input did not have. "a/../c:" shrinks to "c:",
// which would read as a drive, so ".\" is put in front. In "x/../c:/../../d:/e" both x and c: are
// removed and one ".." is left over, so "d:" is not at the front and needs no guard.
TEST(CleanPath, FollowsTheLexicalRules) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      {Posix, "", "."},
      {Posix, ".", "."},
      {Posix, "a//b///c", "a/b/c"},
      {Posix, "a/./b/.", "a/b"},
      {Posix, "a/b/../c", "a/c"},
      {Posix, "a/../..", ".."},
      {Posix, "../../a/..", "../.."},
      {Posix, "a/b/", "a/b"},
      {Posix, "/", "/"},
      {Posix, "//", "/"},
      {Posix, "/../a", "/a"},
      {Posix, "/a/../../b/", "/b"},
      {Posix, "a\\b", "a\\b"},
      {Windows, "a/b\\c", "a\\b\\c"},
      {Windows, "C:\\Games\\..\\Diablo II\\", "C:\\Diablo II"},
      {Windows, "C:\\..", "C:\\"},
      {Windows, "C:", "C:."},
      {Windows, "C:a/../..", "C:.."},
      {Windows, "\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {Windows, "//host/share", "\\\\host\\share"},
      {Windows, "a/../c:", ".\\c:"},
      // The guard never stands in for an element that a ".." removes (found by fuzzing).
      {Windows, "x\\..\\:a\\..\\..\\evil.dll", "..\\evil.dll"},
      {Windows, "x/../c:/../../d:/e", "..\\d:\\e"},
      {Windows, "a:b/c", "a:b\\c"},
      {Windows, "..\\x.dll", "..\\x.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in, c.style), c.out);
  }
}

// std::filesystem's lexically_normal keeps a trailing separator (also one left behind
// by "." or ".."), and leaves the empty path empty; these rules drop the separator and
// make the empty path ".". Both drop ".." after a root.
TEST(CleanPath, DiffersFromLexicallyNormalWhereTheRulesDo) {
  struct Case {
    const char* in;
    // The last two rows hold cases where both agree, the second being a leading ".." that stays
    // and gets no separator after it.
    const char* normal;
    const char* clean;
  } cases[] = {
      {"a/b/", "a/b/", "a/b"}, {"a/b/.", "a/b/", "a/b"}, {"a/b/..", "a/", "a"},
      {"", "", "."},           {"/../a", "/a", "/a"},    {"../a/..", "..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // generic_string writes "/" on Windows too, where lexically_normal produces backslashes, so
    // one table of expected texts serves both platforms.
    EXPECT_EQ(std::filesystem::path(c.in).lexically_normal().generic_string(), c.normal);
    EXPECT_EQ(CleanPath(c.in, Posix), c.clean);
  }
}

TEST(JoinPath, JoinsWithOneSeparatorAndCleans) {
  EXPECT_EQ(JoinPath({"/games/d2", "TarnquillD2"}, Posix), "/games/d2/TarnquillD2");
  // A part that starts with a separator does not restart the path at the root, unlike operator/ of
  // std::filesystem::path.
  EXPECT_EQ(JoinPath({"/games/d2/", "/x/"}, Posix), "/games/d2/x");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}, Posix), "a/b");
  // The result stays empty here, although cleaning an empty path would give ".".
  EXPECT_EQ(JoinPath({"", ""}, Posix), "");
  EXPECT_EQ(JoinPath({"C:\\Games", "Diablo II", "d2.exe"}, Windows),
            "C:\\Games\\Diablo II\\d2.exe");
  // No separator goes after a bare drive: "C:f" is relative to the current directory of that
  // drive, while "C:\f" would start at its root.
  EXPECT_EQ(JoinPath({"C:", "f"}, Windows), "C:f");
  EXPECT_EQ(JoinPath({"C:\\", "\\f"}, Windows), "C:\\f");
  // Plain concatenation would begin with two backslashes and turn host and share into a volume
  // name; the result must stay a rooted path without one.
  EXPECT_EQ(JoinPath({"\\", "\\host", "share"}, Windows), "\\host\\share");
}

// A trailing separator counts as an empty last element, so the parent of "a/b/" is "a/b" and not
// "a". A bare share such as "\\host\share" is its own parent, while a folder directly inside it
// yields the share with its root separator.
TEST(ParentPath, DropsTheLastElementAndKeepsRoots) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      {Posix, "/games/d2/launcher", "/games/d2"},
      {Posix, "/games", "/"},
      {Posix, "/", "/"},
      {Posix, "launcher", "."},
      {Posix, "", "."},
      {Posix, "a/b/", "a/b"},
      {Windows, "C:\\Games\\Diablo II", "C:\\Games"},
      {Windows, "C:\\Games", "C:\\"},
      {Windows, "C:\\", "C:\\"},
      {Windows, "C:x", "C:."},
      {Windows, "\\\\host\\share\\d2", "\\\\host\\share\\"},
      {Windows, "\\\\host\\share", "\\\\host\\share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParentPath(c.in, c.style), c.out);
  }
}

TEST(BaseName, IsTheLastElement) {
  EXPECT_EQ(BaseName("/g/TarnquillD2/d2.exe", Posix), "d2.exe");
  EXPECT_EQ(BaseName("/g/dir/", Posix), "dir");
  EXPECT_EQ(BaseName("/", Posix), "/");
  EXPECT_EQ(BaseName("", Posix), ".");
  EXPECT_EQ(BaseName("C:\\g\\d2.exe", Windows), "d2.exe");
  // The volume is not part of the element, even with no separator between them.
  EXPECT_EQ(BaseName("C:d2.exe", Windows), "d2.exe");
}

// Whole elements are compared, so "/mod" is no prefix of "/modx/a". Going from "../a" to "b" is
// refused because the way back down needs the name of the current directory, which the text does
// not tell.
TEST(RelativePath, RelatesOrRefuses) {
  struct Case {
    PathStyle style;
    const char* base;
    const char* target;
    const char* out;  // nullptr: refused
  } cases[] = {
      {Posix, "/mod", "/mod/a/b.txt", "a/b.txt"},
      {Posix, "/mod", "/mod", "."},
      {Posix, "/mod", "/", ".."},
      {Posix, "/mod", "/modx/a", "../modx/a"},
      {Posix, "/a/b", "/a/c/d", "../c/d"},
      {Posix, "a", "a/b", "b"},
      {Posix, ".", "a", "a"},
      {Posix, "/mod", "rel", nullptr},
      {Posix, "../a", "b", nullptr},
      {Windows, "C:\\Mod", "c:\\mod\\A.txt", "A.txt"},
      {Windows, "C:\\Mod", "D:\\Mod\\a", nullptr},
      {Windows, "C:\\Mod", "C:\\Other", "..\\Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    const auto got = RelativePath(c.base, c.target, c.style);
    if (c.out) {
      // ASSERT leaves the test at once, so a refused result is never dereferenced below; the
      // remaining rows are then not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// On Windows a root alone is not enough: "\a" depends on the current drive and "C:a" on that
// drive's current directory. A share counts as absolute even with nothing after it.
TEST(IsAbsolutePath, KnowsRootsAndVolumes) {
  EXPECT_TRUE(IsAbsolutePath("/a", Posix));
  EXPECT_FALSE(IsAbsolutePath("a", Posix));
  EXPECT_FALSE(IsAbsolutePath("C:\\a", Posix));
  EXPECT_TRUE(IsAbsolutePath("C:\\a", Windows));
  EXPECT_TRUE(IsAbsolutePath("\\\\host\\share", Windows));
  EXPECT_FALSE(IsAbsolutePath("C:a", Windows));
  EXPECT_FALSE(IsAbsolutePath("\\a", Windows));
  EXPECT_EQ(VolumeName("\\\\host\\share\\x", Windows), "\\\\host\\share");
  EXPECT_EQ(VolumeName("C:\\x", Windows), "C:");
  EXPECT_EQ(VolumeName("C:\\x", Posix), "");
}

}  // namespace
}  // namespace tq
