#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "tests/temp_dir.h"

namespace tq {
namespace {

TEST(Fs, ReadsWritesListsAndRenames) {
  TempDir tmp;
  const std::string dir = JoinPath({tmp.path(), "a", "b"});
  ASSERT_TRUE(fs::MkdirAll(dir, 0755));
  ASSERT_TRUE(fs::MkdirAll(dir, 0755));  // Existing folders are fine.
  const std::string file = JoinPath({dir, "f.txt"});
  {
    auto f = fs::CreateTruncate(file, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::string_view("hello")));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(fs::ReadFile(file).value(), "hello");
  ASSERT_TRUE(fs::MkdirAll(JoinPath({dir, "sub"}), 0755));
  auto entries = fs::ReadDir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) EXPECT_EQ(e.isDir, e.name == "sub") << e.name;

  const std::string moved = JoinPath({dir, "g.txt"});
  ASSERT_TRUE(fs::Rename(file, moved));
  EXPECT_FALSE(fs::Exists(file));
  EXPECT_TRUE(fs::Exists(moved));
  ASSERT_TRUE(fs::Remove(moved));
  EXPECT_FALSE(fs::Exists(moved));
}

TEST(Fs, MissingFilesAreNotFoundWithTheirPathInTheText) {
  TempDir tmp;
  const std::string missing = JoinPath({tmp.path(), "nope", "x.json"});
  auto r = fs::ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::ReadDir(missing));
  EXPECT_FALSE(fs::Remove(missing));
}

TEST(Fs, MkdirAllRefusesAFileInTheWay) {
  TempDir tmp;
  const std::string file = JoinPath({tmp.path(), "f"});
  ASSERT_TRUE((*fs::CreateTruncate(file, 0644))->Close());
  EXPECT_FALSE(fs::MkdirAll(JoinPath({file, "sub"}), 0755));
  EXPECT_FALSE(fs::MkdirAll(file, 0755));
}

TEST(Fs, PathsWithANulByteNameNoFile) {
  // The system would stop reading at the NUL and reach "x.dll" instead.
  TempDir tmp;
  const std::string real = JoinPath({tmp.path(), "x.dll"});
  ASSERT_TRUE((*fs::CreateTruncate(real, 0644))->Write(std::string_view("kept")));
  const std::string cut = real + '\0' + ".txt";
  auto created = fs::CreateTruncate(cut, 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "open " + cut + ": invalid argument");
  EXPECT_FALSE(fs::OpenForRead(cut));
  EXPECT_FALSE(fs::ReadFile(cut));
  EXPECT_FALSE(fs::ReadDir(tmp.path() + '\0'));
  EXPECT_FALSE(fs::Exists(cut));
  EXPECT_FALSE(fs::IsDir(tmp.path() + '\0'));
  EXPECT_FALSE(fs::Remove(cut));
  EXPECT_FALSE(fs::Rename(real, cut));
  EXPECT_FALSE(fs::Rename(cut, real));
  EXPECT_FALSE(fs::MkdirAll(cut, 0755));
  EXPECT_EQ(*fs::ReadFile(real), "kept");
}

TEST(Fs, AbsolutePathJoinsTheWorkingFolder) {
  auto cwd = fs::CurrentDir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(fs::AbsolutePath("a/../b").value(), JoinPath({*cwd, "b"}));
  EXPECT_EQ(fs::AbsolutePath("/x/./y/").value(), "/x/y");
}

}  // namespace
}  // namespace tq
