// File system cases that only Windows has: read-only marks, letter case, drive
// letters and UTF-16 names.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/internal/win_utf.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

// Remove and Replace both meet a read-only target here. Rename does not: its target is written
// afresh after Remove, so that step only shows that an existing file is replaced and the staged
// name disappears.
TEST(WindowsFs, ReadOnlyFilesAreRemovedAndRenamedOver) {
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "Tarnquill.dll"});
  WriteTestFile(target, "old");
  ASSERT_TRUE(test::MakeReadOnly(target));

  ASSERT_TRUE(fs::Remove(target)) << "the read-only mark is cleared first";
  EXPECT_FALSE(fs::Exists(target));

  const std::string staged = target + ".download.tmp";
  WriteTestFile(target, "old");
  WriteTestFile(staged, "new");
  ASSERT_TRUE(fs::Rename(staged, target)) << "rename replaces an existing file";
  EXPECT_EQ(fs::ReadFile(target).value(), "new");
  EXPECT_FALSE(fs::Exists(staged));

  // Replace also takes a read-only file's place, and the mark goes with the old file.
  ASSERT_TRUE(test::MakeReadOnly(target));
  WriteTestFile(staged, "newer");
  ASSERT_TRUE(fs::Replace(staged, target));
  EXPECT_EQ(fs::ReadFile(target).value(), "newer");
  EXPECT_FALSE(fs::Exists(staged));
}

// Runs Replace against a handle that another holder has open, in two rounds. In the first the
// handle closes after 50 ms, so Replace passes only if it keeps trying. In the second this thread
// holds the handle until Replace has returned, so it has to give up with PermissionDenied and
// leave both files untouched.
TEST(WindowsFs, ReplaceWaitsForAReaderToLetGoOfTheTarget) {
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "launcher-state.json"});
  const std::string staged = target + ".tmp";
  WriteTestFile(target, "old");
  // Each byte becomes one wide character, which gives the right path only as long as the temporary
  // folder's path is plain ASCII.
  const std::wstring wide(target.begin(), target.end());
  // A reader that shares everything still keeps the file from being replaced.
  auto open = [&] {
    return CreateFileW(wide.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE reader = open();
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closes the handle from a second thread because the test's own thread is busy inside Replace at
  // that moment. A Replace that gave up at the first refusal would fail the check below.
  std::thread done([reader] {
    Sleep(50);
    CloseHandle(reader);
  });
  WriteTestFile(staged, "new");
  const auto replaced = fs::Replace(staged, target);
  // Joined before the assertion: a failed ASSERT returns from the test at once, and destroying a
  // thread that is still joinable ends the process.
  done.join();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(fs::ReadFile(target).value(), "new");

  // One that does not let go: the refusal comes after a while, and both files stay.
  reader = open();
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  WriteTestFile(staged, "newer");
  const auto refused = fs::Replace(staged, target);
  // Closed ahead of the assertions, since the first failing ASSERT would return and leave the
  // handle open.
  CloseHandle(reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied) << refused.error().message();
  EXPECT_EQ(fs::ReadFile(target).value(), "new");
  EXPECT_EQ(fs::ReadFile(staged).value(), "newer");
}

// Remove lifts the read-only mark in order to delete, so a delete that then fails must leave the
// file marked as before. The same file is removed at the end, once nothing holds it open.
TEST(WindowsFs, RemoveKeepsTheMarkWhenTheFileCannotGo) {
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "busy.dll"});
  WriteTestFile(target, "x");
  ASSERT_TRUE(test::MakeReadOnly(target));
  // A file opened without delete sharing cannot be removed.
  const std::wstring wide(target.begin(), target.end());
  HANDLE busy =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  auto removed = fs::Remove(target);
  CloseHandle(busy);
  ASSERT_FALSE(removed);
  // Only the start of the message is compared, because the text after the path comes from the
  // cause and is not fixed by this test.
  EXPECT_TRUE(removed.error().message().starts_with("remove " + target + ": "))
      << removed.error().message();
  EXPECT_TRUE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(fs::Remove(target));
}

// A mode with no write bit, such as 0444, has to show up as the read-only attribute, the nearest
// thing Windows has to it.
TEST(WindowsFs, NewFileWithoutWriteBitIsReadOnly) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "locked.txt"});
  auto f = fs::CreateTruncate(path, 0444);
  ASSERT_TRUE(f);
  // The attribute stops later opens for writing, not the handle that created the file, so this
  // write still succeeds.
  ASSERT_TRUE((*f)->Write(std::string_view("x")));
  ASSERT_TRUE((*f)->Close());
  const std::wstring wide(path.begin(), path.end());
  EXPECT_TRUE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(fs::Remove(path));
}

TEST(WindowsFs, AFolderOpenedAsAFileIsAnAccessRefused) {
  TempDir tmp;
  // Windows answers a plain open of a folder with "access denied", not with an error that names a
  // folder, hence the kind expected here.
  auto opened = fs::CreateTruncate(tmp.path(), 0644);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::PermissionDenied) << opened.error().message();
  EXPECT_TRUE(opened.error().message().starts_with("open " + tmp.path() + ": "))
      << opened.error().message();
}

TEST(WindowsFs, NamesAreFoundWithoutRegardToLetterCase) {
  TempDir tmp;
  const std::string dir = JoinPath({tmp.path(), "Diablo II"});
  WriteTestFile(JoinPath({dir, "D2Data.MPQ"}));
  // The folder's case differs here and both the folder's and the file's below, so each part of the
  // path has to match without regard to case.
  EXPECT_TRUE(fs::IsDir(JoinPath({tmp.path(), "DIABLO ii"})));
  EXPECT_TRUE(fs::Exists(JoinPath({tmp.path(), "diablo ii", "d2data.mpq"})));
  // Listing reports the names as they were created.
  auto entries = fs::ReadDir(AsciiLower(dir));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "D2Data.MPQ");
}

// The paths are UTF-8 with characters of two, three and four bytes. The four-byte one needs a
// surrogate pair in UTF-16, so a conversion that handled one unit at a time would spoil the name
// on the way in or out.
TEST(WindowsFs, NamesBeyondAsciiSurviveTheWideCalls) {
  TempDir tmp;
  const std::string dir = JoinPath({tmp.path(), "Spi\xc3\xa9le \xe2\x9c\x93"});
  const std::string file = JoinPath({dir, "\xf0\x9f\x8e\xae.txt"});
  WriteTestFile(file, "content");
  EXPECT_EQ(fs::ReadFile(file).value(), "content");
  auto entries = fs::ReadDir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "\xf0\x9f\x8e\xae.txt");
}

TEST(WindowsFs, MissingPathsOfEveryKindAreNotFound) {
  TempDir tmp;
  // Windows has separate error codes for a missing file and for a missing folder on the way to it;
  // both must come out as NotFound.
  const std::string cases[] = {
      JoinPath({tmp.path(), "missing.json"}),          // The file.
      JoinPath({tmp.path(), "no", "such", "x.json"}),  // A folder on the path.
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    auto r = fs::ReadFile(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(r.error().message().starts_with("open " + path + ": ")) << r.error().message();
    EXPECT_EQ(fs::ReadDir(path).error().kind(), ErrorKind::NotFound);
  }
  // Listing a file is no "not found".
  const std::string file = JoinPath({tmp.path(), "file"});
  WriteTestFile(file);
  auto listed = fs::ReadDir(file);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Other);
}

TEST(WindowsFs, AbsolutePathKeepsOrSuppliesTheVolume) {
  auto cwd = fs::CurrentDir();
  ASSERT_TRUE(cwd);
  const std::string drive(VolumeName(*cwd, PathStyle::Windows));
  // The rooted case below puts this in front of "\Games\x", so it must be a plain drive such as
  // "C:". A current folder on a network share has a longer volume name and stops the test here.
  ASSERT_EQ(drive.size(), 2u) << *cwd;
  // In the first case "." vanishes, ".." cancels "Diablo II" and the closing separator goes, while
  // "C:\" keeps its separator because it is the root. The letter case of the drive is kept,
  // slashes turn into backslashes, and for a share the host and share name together count as the
  // volume, so ".." only cancels "a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Games\\.\\Diablo II\\..\\x\\", "C:\\Games\\x"},
      {"c:/games//d2", "c:\\games\\d2"},
      {"C:\\", "C:\\"},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {"\\Games\\x", drive + "\\Games\\x"},  // Rooted: the current drive.
      {"a\\..\\b", JoinPath({*cwd, "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fs::AbsolutePath(c.in).value(), c.want);
  }
}

TEST(WindowsFs, MkdirAllBuildsFromTheDriveDown) {
  TempDir tmp;
  const std::string deep = JoinPath({tmp.path(), "a", "b", "c"});
  // The closing separator must not be taken for one more folder with an empty name.
  ASSERT_TRUE(fs::MkdirAll(deep + "\\", 0755));
  EXPECT_TRUE(fs::IsDir(deep));
  // A drive's root already exists.
  EXPECT_TRUE(fs::MkdirAll(std::string(VolumeName(tmp.path(), PathStyle::Windows)) + "\\", 0755));
}

}  // namespace
}  // namespace tq
