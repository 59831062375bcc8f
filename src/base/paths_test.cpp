#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tq {
namespace {

constexpr auto P = PathStyle::Posix;
constexpr auto W = PathStyle::Windows;

TEST(CleanPath, FollowsTheLexicalRules) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      {P, "", "."},
      {P, ".", "."},
      {P, "a//b///c", "a/b/c"},
      {P, "a/./b/.", "a/b"},
      {P, "a/b/../c", "a/c"},
      {P, "a/../..", ".."},
      {P, "../../a/..", "../.."},
      {P, "a/b/", "a/b"},
      {P, "/", "/"},
      {P, "//", "/"},
      {P, "/../a", "/a"},
      {P, "/a/../../b/", "/b"},
      {P, "a\\b", "a\\b"},
      {W, "a/b\\c", "a\\b\\c"},
      {W, "C:\\Games\\..\\Diablo II\\", "C:\\Diablo II"},
      {W, "C:\\..", "C:\\"},
      {W, "C:", "C:."},
      {W, "C:a/../..", "C:.."},
      {W, "\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {W, "//host/share", "\\\\host\\share"},
      {W, "a/../c:", ".\\c:"},
      // The guard never stands in for an element that a ".." removes (found by fuzzing).
      {W, "x\\..\\:a\\..\\..\\evil.dll", "..\\evil.dll"},
      {W, "x/../c:/../../d:/e", "..\\d:\\e"},
      {W, "a:b/c", "a:b\\c"},
      {W, "..\\x.dll", "..\\x.dll"},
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
    const char* normal;
    const char* clean;
  } cases[] = {
      {"a/b/", "a/b/", "a/b"}, {"a/b/.", "a/b/", "a/b"}, {"a/b/..", "a/", "a"},
      {"", "", "."},           {"/../a", "/a", "/a"},    {"../a/..", "..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(std::filesystem::path(c.in).lexically_normal().generic_string(), c.normal);
    EXPECT_EQ(CleanPath(c.in, P), c.clean);
  }
}

TEST(JoinPath, JoinsWithOneSeparatorAndCleans) {
  EXPECT_EQ(JoinPath({"/games/d2", "TarnquillD2"}, P), "/games/d2/TarnquillD2");
  EXPECT_EQ(JoinPath({"/games/d2/", "/x/"}, P), "/games/d2/x");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}, P), "a/b");
  EXPECT_EQ(JoinPath({"", ""}, P), "");
  EXPECT_EQ(JoinPath({"C:\\Games", "Diablo II", "d2.exe"}, W), "C:\\Games\\Diablo II\\d2.exe");
  EXPECT_EQ(JoinPath({"C:", "f"}, W), "C:f");
  EXPECT_EQ(JoinPath({"C:\\", "\\f"}, W), "C:\\f");
  EXPECT_EQ(JoinPath({"\\", "\\host", "share"}, W), "\\host\\share");
}

TEST(ParentPath, DropsTheLastElementAndKeepsRoots) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  } cases[] = {
      {P, "/games/d2/launcher", "/games/d2"},
      {P, "/games", "/"},
      {P, "/", "/"},
      {P, "launcher", "."},
      {P, "", "."},
      {P, "a/b/", "a/b"},
      {W, "C:\\Games\\Diablo II", "C:\\Games"},
      {W, "C:\\Games", "C:\\"},
      {W, "C:\\", "C:\\"},
      {W, "C:x", "C:."},
      {W, "\\\\host\\share\\d2", "\\\\host\\share\\"},
      {W, "\\\\host\\share", "\\\\host\\share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParentPath(c.in, c.style), c.out);
  }
}

TEST(BaseName, IsTheLastElement) {
  EXPECT_EQ(BaseName("/g/TarnquillD2/d2.exe", P), "d2.exe");
  EXPECT_EQ(BaseName("/g/dir/", P), "dir");
  EXPECT_EQ(BaseName("/", P), "/");
  EXPECT_EQ(BaseName("", P), ".");
  EXPECT_EQ(BaseName("C:\\g\\d2.exe", W), "d2.exe");
  EXPECT_EQ(BaseName("C:d2.exe", W), "d2.exe");
}

TEST(RelativePath, RelatesOrRefuses) {
  struct Case {
    PathStyle style;
    const char* base;
    const char* target;
    const char* out;  // nullptr: refused
  } cases[] = {
      {P, "/mod", "/mod/a/b.txt", "a/b.txt"},
      {P, "/mod", "/mod", "."},
      {P, "/mod", "/", ".."},
      {P, "/mod", "/modx/a", "../modx/a"},
      {P, "/a/b", "/a/c/d", "../c/d"},
      {P, "a", "a/b", "b"},
      {P, ".", "a", "a"},
      {P, "/mod", "rel", nullptr},
      {P, "../a", "b", nullptr},
      {W, "C:\\Mod", "c:\\mod\\A.txt", "A.txt"},
      {W, "C:\\Mod", "D:\\Mod\\a", nullptr},
      {W, "C:\\Mod", "C:\\Other", "..\\Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    const auto got = RelativePath(c.base, c.target, c.style);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(IsAbsolutePath, KnowsRootsAndVolumes) {
  EXPECT_TRUE(IsAbsolutePath("/a", P));
  EXPECT_FALSE(IsAbsolutePath("a", P));
  EXPECT_FALSE(IsAbsolutePath("C:\\a", P));
  EXPECT_TRUE(IsAbsolutePath("C:\\a", W));
  EXPECT_TRUE(IsAbsolutePath("\\\\host\\share", W));
  EXPECT_FALSE(IsAbsolutePath("C:a", W));
  EXPECT_FALSE(IsAbsolutePath("\\a", W));
  EXPECT_EQ(VolumeName("\\\\host\\share\\x", W), "\\\\host\\share");
  EXPECT_EQ(VolumeName("C:\\x", W), "C:");
  EXPECT_EQ(VolumeName("C:\\x", P), "");
}

}  // namespace
}  // namespace tq
