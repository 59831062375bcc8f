/*
 * Feeds SafeTargetPath tables of manifest paths and compares what comes back, either the joined
 * path or the exact refusal text. The first table fixes where a path lands, with a path style and
 * a root in each row. The second is about names and has no style column: each row runs under both
 * styles and must give the same answer. The last test gives a relative root. Message texts are
 * compared whole, so rewording one in the rules means changing these tables and the publisher's
 * tests that quote them.
 */
#include "release/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace tq {
namespace {

// The verdict falls on the cleaned path, not on the mere presence of "..": "a/../b.txt" comes out
// as b.txt under the root and is accepted, while in "a/../../x.dll" the second ".." climbs above
// the root. "." and "a/.." clean to the root itself and count as escapes too, since a manifest
// path has to name something below it.
TEST(SafeTargetPath, KeepsPathsInsideTheRootAndRefusesTheRest) {
  struct Case {
    // Given in each row instead of left to the default, so the Windows rows run on a POSIX machine
    // as well, and the other way round.
    PathStyle style;
    std::string root;
    std::string path;
    // Messages quote the path with "\" already turned into "/" but not yet cleaned:
    // "a\..\..\x.dll" is expected back as "a/../../x.dll".
    std::string result;  // The joined path, or the error text.
    // Needed beside `result`, which is plain text either way and cannot say whether it is a path
    // or a message.
    bool ok;
  } cases[] = {
      {PathStyle::Posix, "/srv/mod", "a/b.txt", "/srv/mod/a/b.txt", true},
      {PathStyle::Posix, "/srv/mod", "a\\b.txt", "/srv/mod/a/b.txt", true},
      {PathStyle::Posix, "/srv/mod", "a/../b.txt", "/srv/mod/b.txt", true},
      {PathStyle::Posix, "/srv//mod/", "./a//c/./d/", "/srv/mod/a/c/d", true},
      {PathStyle::Posix, "/srv/mod", " spaced", "/srv/mod/ spaced", true},
      {PathStyle::Posix, "/srv/mod", "..x/y", "/srv/mod/..x/y", true},
      {PathStyle::Posix, "/srv/mod", "", "empty manifest file path", false},
      {PathStyle::Posix, "/srv/mod", " \t\n", "empty manifest file path", false},
      {PathStyle::Posix, "/srv/mod", "/x.dll", R"(manifest path must be relative: "/x.dll")",
       false},
      {PathStyle::Posix, "/srv/mod", "\\x.dll", R"(manifest path must be relative: "/x.dll")",
       false},
      {PathStyle::Posix, "/srv/mod", "C:x.dll", R"(manifest path must be relative: "C:x.dll")",
       false},
      {PathStyle::Posix, "/srv/mod", "\\\\host\\share\\x",
       R"(manifest path must be relative: "//host/share/x")", false},
      {PathStyle::Posix, "/srv/mod", "../x.dll",
       R"(manifest path escapes mod directory: "../x.dll")", false},
      {PathStyle::Posix, "/srv/mod", "..\\x.dll",
       R"(manifest path escapes mod directory: "../x.dll")", false},
      {PathStyle::Posix, "/srv/mod", "a/../../x.dll",
       R"(manifest path escapes mod directory: "a/../../x.dll")", false},
      {PathStyle::Posix, "/srv/mod", ".", R"(manifest path escapes mod directory: ".")", false},
      {PathStyle::Posix, "/srv/mod", "a/..", R"(manifest path escapes mod directory: "a/..")",
       false},
      {PathStyle::Posix, "/srv/mod", "..", R"(manifest path escapes mod directory: "..")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "a/b.txt", "C:\\Games\\TarnquillD2\\a\\b.txt",
       true},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2\\", "a\\..\\b.txt",
       "C:\\Games\\TarnquillD2\\b.txt", true},
      {PathStyle::Windows, "C:/Games/TarnquillD2", "data\\global\\x.mpq",
       "C:\\Games\\TarnquillD2\\data\\global\\x.mpq", true},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "..\\x.dll",
       R"(manifest path escapes mod directory: "../x.dll")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "a\\..\\..\\x.dll",
       R"(manifest path escapes mod directory: "a/../../x.dll")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "C:x.dll",
       R"(manifest path must be relative: "C:x.dll")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "D:\\x.dll",
       R"(manifest path must be relative: "D:/x.dll")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "\\x.dll",
       R"(manifest path must be relative: "/x.dll")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "\\\\srv\\s\\x",
       R"(manifest path must be relative: "//srv/s/x")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "  ", "empty manifest file path", false},
      // A drive that only appears once ".." has been removed (found by fuzzing).
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", ".aC./..\\P:\\Win",
       R"(manifest path must be relative: ".aC./../P:/Win")", false},
      {PathStyle::Windows, "C:\\Games\\TarnquillD2", "a/../D:x.dll",
       R"(manifest path must be relative: "a/../D:x.dll")", false},
      {PathStyle::Posix, "/srv/mod", "./C:x.dll", R"(manifest path must be relative: "./C:x.dll")",
       false},
  };
  for (const auto& c : cases) {
    // The rows share the same check lines, so the style and both inputs are what tells a failing
    // row apart.
    SCOPED_TRACE((c.style == PathStyle::Windows ? "windows " : "posix ") + Quote(c.root) + " " +
                 Quote(c.path));
    auto target = SafeTargetPath(c.root, c.path, c.style);
    // The verdict comes first, and a wrong one ends the test at that row, showing the path or
    // message that came instead. After it, the next line knows which of the two kinds of text it
    // compares.
    ASSERT_EQ(target.has_value(), c.ok) << (target ? *target : target.error().message());
    EXPECT_EQ(target ? *target : target.error().message(), c.result);
    if (!target) {
      // The kind is a promise of its own beside the text: a refused path must be distinguishable
      // from, say, a disk error, and that holds for empty paths too.
      EXPECT_EQ(target.error().kind(), ErrorKind::Refused);
    }
  }
}

// A release installs alike on Windows and POSIX systems, so both rules refuse the same.
TEST(SafeTargetPath, RefusesNamesThatCannotInstallAlikeOrAreTheLaunchersOwn) {
  // Exactly kMaxNameLength bytes. "d/" plus this name is 257 bytes and still accepted, because the
  // limit counts one element and not the whole path; one more "n" makes an element of 256 bytes,
  // which is refused.
  const std::string longName(255, 'n');
  struct Case {
    // A std::string built with an explicit length can carry a NUL: the "x.dll" row keeps its ten
    // bytes, where a plain literal would end after five.
    std::string path;
    // Many accepted rows are near misses that mark where a rule stops: "com10.dll" has two digits
    // after COM, "conin$x" goes on after the device name, "x.v~2" has its "~2" in the extension,
    // and "sub/launcher-config.json" is not at the root.
    std::string error;  // "" when the path is accepted.
  } cases[] = {
      {"a/\x1b]0;retitled\x07/b.txt",
       R"(manifest path has a control character: "a/\x1b]0;retitled\a/b.txt")"},
      {std::string("x.dll\0.txt", 10), R"(manifest path has a control character: "x.dll\x00.txt")"},
      {"tab\there", R"(manifest path has a control character: "tab\there")"},
      {"del\x7f", R"(manifest path has a control character: "del\x7f")"},
      {"csi\xc2\x9b"
       "31m",
       R"(manifest path has a control character: "csi\u009b31m")"},
      {"data/CON", R"(manifest path names a Windows device: "data/CON")"},
      {"con.txt", R"(manifest path names a Windows device: "con.txt")"},
      {"Lpt9.tar.gz", R"(manifest path names a Windows device: "Lpt9.tar.gz")"},
      {"aux .txt", R"(manifest path names a Windows device: "aux .txt")"},
      {"COM1.dll", R"(manifest path names a Windows device: "COM1.dll")"},
      {"nul\\x.dll", R"(manifest path names a Windows device: "nul/x.dll")"},
      {"prn/../x.dll", ""},  // Cleaned away: nothing is opened under that name.
      {"COM0.dll", R"(manifest path names a Windows device: "COM0.dll")"},
      {"lpt0", R"(manifest path names a Windows device: "lpt0")"},
      {"COM\xC2\xB9.txt", "manifest path names a Windows device: \"COM\xC2\xB9.txt\""},
      {"lpt\xC2\xB3", "manifest path names a Windows device: \"lpt\xC2\xB3\""},
      {"conin$", R"(manifest path names a Windows device: "conin$")"},
      {"CONOUT$.log", R"(manifest path names a Windows device: "CONOUT$.log")"},
      {"com10.dll", ""},
      {"com\xC2\xB4.dll", ""},
      {"CONSOLE.txt", ""},
      {"conin$x", ""},
      {"LAUNCH~1.JSO", R"(manifest path has a name of the form of a Windows short name: )"
                       R"("LAUNCH~1.JSO")"},
      {"data/PROGRA~12", R"(manifest path has a name of the form of a Windows short name: )"
                         R"("data/PROGRA~12")"},
      {"a~1b.txt", ""},
      {"notes~.txt", ""},
      {"x.v~2", ""},
      {"game.dll:evil", R"(manifest path has a character that Windows does not allow in names: )"
                        R"("game.dll:evil")"},
      {"what?.txt", R"(manifest path has a character that Windows does not allow in names: )"
                    R"("what?.txt")"},
      {"a<b>|*\".txt",
       R"(manifest path has a character that Windows does not allow in names: "a<b>|*\".txt")"},
      {"data./x.dll", R"(manifest path has a name that ends in a dot or a space: "data./x.dll")"},
      {"x.dll ", R"(manifest path has a name that ends in a dot or a space: "x.dll ")"},
      {"..../x", R"(manifest path has a name that ends in a dot or a space: "..../x")"},
      {"d/" + longName, ""},
      {"d/" + longName + "n",
       "manifest path has a name longer than 255 bytes: \"d/" + longName + "n\""},
      {".tq-0123456789abcdef.download.tmp",
       R"(manifest path is reserved for the launcher: ".tq-0123456789abcdef.download.tmp")"},
      {"data/.TQ-notes", R"(manifest path is reserved for the launcher: "data/.TQ-notes")"},
      {"x.dll.Download.Tmp", R"(manifest path is reserved for the launcher: "x.dll.Download.Tmp")"},
      // The engine's names as folders: its staging folder, a part, the root's own files.
      {".tq-launcher-update/old/tqctl",
       R"(manifest path is reserved for the launcher: ".tq-launcher-update/old/tqctl")"},
      {"data/.Tq-dir/f", R"(manifest path is reserved for the launcher: "data/.Tq-dir/f")"},
      {"x.download.tmp/g", R"(manifest path is reserved for the launcher: "x.download.tmp/g")"},
      {"launcher-state.json/x",
       R"(manifest path is reserved for the launcher: "launcher-state.json/x")"},
      {"Launcher-Update.Lock.tmp\\x",
       R"(manifest path is reserved for the launcher: "Launcher-Update.Lock.tmp/x")"},
      {".tq-x/../x.dll", ""},  // Cleaned away: nothing is made under that name.
      {"x.download.tmp.txt", ""},
      {"data/launcher-config.json/x", ""},
      {"launcher-config.json",
       R"(manifest path is reserved for the launcher: "launcher-config.json")"},
      {"./Launcher-Config.JSON.tmp",
       R"(manifest path is reserved for the launcher: "./Launcher-Config.JSON.tmp")"},
      {"a/../launcher-state.json",
       R"(manifest path is reserved for the launcher: "a/../launcher-state.json")"},
      {"launcher-state.json.tmp",
       R"(manifest path is reserved for the launcher: "launcher-state.json.tmp")"},
      {"launcher-update.lock",
       R"(manifest path is reserved for the launcher: "launcher-update.lock")"},
      // Long s and the Kelvin sign fold to s and k, as NTFS takes them.
      {"launcher-\xC5\xBFtate.json",
       "manifest path is reserved for the launcher: \"launcher-\xC5\xBFtate.json\""},
      {"launcher-update.loc\xE2\x84\xAA",
       "manifest path is reserved for the launcher: \"launcher-update.loc\xE2\x84\xAA\""},
      {"sub/launcher-config.json", ""},
  };
  for (const auto style : {PathStyle::Posix, PathStyle::Windows}) {
    // Each style needs a root that is absolute by its own rules. The joined path is not compared
    // here, so the root's text does not show up in the expectations.
    const std::string root = style == PathStyle::Windows ? "C:\\mod" : "/mod";
    for (const auto& c : cases) {
      SCOPED_TRACE((style == PathStyle::Windows ? "windows " : "posix ") + Quote(c.path));
      auto target = SafeTargetPath(root, c.path, style);
      // An accepted path gives "" on the left, so one check serves both outcomes: a path accepted
      // by mistake shows as a missing message, and one refused by mistake shows its reason. A
      // mismatch does not stop the remaining rows.
      EXPECT_EQ(target ? "" : target.error().message(), c.error);
      if (!target) {
        EXPECT_EQ(target.error().kind(), ErrorKind::Refused);
      }
    }
  }
}

TEST(SafeTargetPath, TakesARelativeRootAgainstTheWorkingFolder) {
  auto cwd = fs::CurrentDir();
  ASSERT_TRUE(cwd);
  // No style is passed, so this runs under the rules of the platform at hand. The "." inside the
  // root has to vanish as well, not just those in manifest paths.
  auto target = SafeTargetPath("mod/./dir", "a/b.txt");
  ASSERT_TRUE(target);
  // Put together from its elements, so that no separator is spelled out and the test holds on both
  // kinds of platform.
  EXPECT_EQ(*target, JoinPath({*cwd, "mod", "dir", "a", "b.txt"}));
}

}  // namespace
}  // namespace tq
