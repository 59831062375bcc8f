#include "release/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

TEST(ReleaseFileURL, EncodesEachSegmentAndJoinsWithOneSlash) {
  struct Case {
    std::string base, path, url;
  };
  const Case cases[] = {
      {"https://h.example/r", "a.txt", "https://h.example/r/a.txt"},
      {"https://h.example/r/", "a.txt", "https://h.example/r/a.txt"},
      {"https://h.example/r///", "d/e/f.bin", "https://h.example/r/d/e/f.bin"},
      {"http://h", "Aa0-._~", "http://h/Aa0-._~"},
      {"http://h", "my file+x.txt", "http://h/my%20file%2Bx.txt"},
      {"http://h", "dir with blank/%?#&=;.txt",
       "http://h/dir%20with%20blank/%25%3F%23%26%3D%3B.txt"},
      {"http://h", "données/ñ.mpq", "http://h/donn%C3%A9es/%C3%B1.mpq"},
      {"http://h", "\x7f\x01:@!$'()*,", "http://h/%7F%01%3A%40%21%24%27%28%29%2A%2C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReleaseFileURL(c.base, c.path), c.url);
  }
}

class ReleaseFolderTest : public ::testing::Test {
 protected:
  std::string In(std::string_view rel) { return JoinPath({tmp_.path(), rel}); }
  TempDir tmp_;
};

TEST_F(ReleaseFolderTest, ListsRegularFilesInByteOrderAndSkipsLinks) {
  WriteTestFile(In("b.txt"), "b");
  WriteTestFile(In("a/z.txt"), "z");
  WriteTestFile(In("a b/c.txt"), "c");
  WriteTestFile(In("Z.txt"), "Z");
  WriteTestFile(In("é.txt"), "e");
  WriteTestFile(In("a/deep/er/x"), "x");
  ASSERT_TRUE(fs::MkdirAll(In("empty"), 0755));
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::create_symlink("b.txt", In("link.txt"), ec);
  // Windows grants symbolic links only to administrators and in developer mode.
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  sfs::create_directory_symlink(tmp_.path(), In("a/loop"));  // Would recurse forever if followed.
  sfs::create_directory_symlink("/", In("root"));

  auto listing = ListReleaseFiles(tmp_.path());
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files, (std::vector<std::string>{"Z.txt", "a b/c.txt", "a/deep/er/x",
                                                      "a/z.txt", "b.txt", "é.txt"}));
  EXPECT_EQ(listing->skipped, (std::vector<std::string>{"a/loop", "link.txt", "root"}));
}

TEST_F(ReleaseFolderTest, RefusesNamesThatWouldInstallElsewhere) {
  if (NativePathStyle() == PathStyle::Windows)
    GTEST_SKIP() << "Windows cannot make such names: \\ separates, \":\" names a stream, a "
                    "trailing blank is dropped";
  const struct {
    std::string name, error;
  } cases[] = {
      {"a\\b.txt", R"(release file "a\\b.txt": its name holds a "\")"},
      {"c:x", R"(release file "c:x": manifest path must be relative: "c:x")"},
      {"game.dll:evil", R"(release file "game.dll:evil": manifest path has a character that )"
                        R"(Windows does not allow in names: "game.dll:evil")"},
      {" ", R"(release file " ": empty manifest file path)"},
      {"a b ", R"(release file "a b ": manifest path has a name that ends in a dot or a space)"},
      {"x.", R"(release file "x.": manifest path has a name that ends in a dot or a space)"},
      {"title\x1b]0;owned\x07.txt",
       R"(release file "title\u001b]0;owned\u0007.txt": manifest path has a control character: )"
       R"("title\x1b]0;owned\a.txt")"},
      {"COM1.dll", R"(release file "COM1.dll": manifest path names a Windows device: "COM1.dll")"},
      {".tq-0123456789abcdef.download.tmp",
       "release file \".tq-0123456789abcdef.download.tmp\": "
       "manifest path is reserved for the launcher: "},
      {"launcher-config.json",
       "release file \"launcher-config.json\": manifest path is reserved "
       "for the launcher: \"launcher-config.json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release;
    WriteTestFile(JoinPath({release.path(), "sub", "fine.txt"}), "x");
    WriteTestFile(JoinPath({release.path(), c.name}), "x");
    auto listing = ListReleaseFiles(release.path());
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().message().starts_with(c.error)) << listing.error().message();
  }

  // In a folder, the launcher's own file names are anybody's.
  TempDir nested;
  WriteTestFile(JoinPath({nested.path(), "sub", "launcher-config.json"}), "x");
  EXPECT_TRUE(ListReleaseFiles(nested.path()));

  struct Twins {
    std::string first, second;
  } twins[] = {
      {"data/Armor.txt", "data/armor.txt"},
      {"CAF\xC3\x89.txt", "caf\xC3\xA9.txt"},            // É and é
      {"\xCE\xA3\xCE\xA4.txt", "\xCF\x83\xCF\x84.txt"},  // Greek capitals and small letters
      {"k.txt", "\xE2\x84\xAA.txt"},                     // The Kelvin sign folds to k.
  };
  for (const Twins& t : twins) {
    SCOPED_TRACE(t.second);
    TempDir dir;
    WriteTestFile(JoinPath({dir.path(), t.first}), "x");
    WriteTestFile(JoinPath({dir.path(), t.second}), "y");
    auto listing = ListReleaseFiles(dir.path());
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message(), "release files " + Quote(t.first) + " and " +
                                             Quote(t.second) +
                                             " differ only in letter case: they would be one "
                                             "file on Windows");
  }
  EXPECT_FALSE(ListReleaseFiles(In("missing")));
}

TEST_F(ReleaseFolderTest, BuildsTheManifestWithDigestsSizesAndAddresses) {
  WriteTestFile(In("data/a b.txt"), "alpha");
  WriteTestFile(In("empty.bin"), "");
  auto listing = ListReleaseFiles(tmp_.path());
  ASSERT_TRUE(listing);
  const ReleaseInfo info{"http://127.0.0.1:8/rel/", "1.4", "today", {{"d", "t", "s"}}};
  auto manifest = BuildReleaseManifest(tmp_.path(), *listing, info);
  ASSERT_TRUE(manifest) << manifest.error().message();
  const Manifest expected{
      "1.4",
      "today",
      {{"d", "t", "s"}},
      {{"data/a b.txt", "http://127.0.0.1:8/rel/data/a%20b.txt",
        Sha256Hex(std::string_view("alpha")), 5},
       {"empty.bin", "http://127.0.0.1:8/rel/empty.bin", Sha256Hex(std::string_view("")), 0}}};
  EXPECT_EQ(*manifest, expected);

  // Mirrors come with the base address they stand in for; the files keep theirs.
  ReleaseInfo mirrored = info;
  mirrored.mirrors = {"https://m1.example/tq", "http://m2.example:81/a/"};
  auto withMirrors = BuildReleaseManifest(tmp_.path(), *listing, mirrored);
  ASSERT_TRUE(withMirrors);
  EXPECT_EQ(withMirrors->BaseURL, "http://127.0.0.1:8/rel/");
  EXPECT_EQ(withMirrors->Mirrors, mirrored.mirrors);
  EXPECT_EQ(withMirrors->Files, expected.Files);
}

TEST_F(ReleaseFolderTest, WritesAChunkIndexPerFileWhenAsked) {
  WriteTestFile(In("rel/data/a b.txt"), PatternBytes(300'000));
  WriteTestFile(In("rel/empty.bin"), "");
  auto listing = ListReleaseFiles(In("rel"));
  ASSERT_TRUE(listing);
  ReleaseInfo info{"http://127.0.0.1:8/rel", "1", "", {}};
  info.chunksDir = In("idx");
  info.chunksBaseURL = "http://127.0.0.1:8/idx/";
  auto manifest = BuildReleaseManifest(In("rel"), *listing, info);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->Files.size(), 2u);
  const ManifestFile& file = manifest->Files[0];
  EXPECT_EQ(file.Chunks, "http://127.0.0.1:8/idx/data/a%20b.txt.chunks");
  EXPECT_EQ(file.SHA256, Sha256Hex(PatternBytes(300'000)));
  EXPECT_EQ(file.Size, 300'000);
  auto index = DecodeChunkIndex(ReadWhole(In("idx/data/a b.txt.chunks")));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(HexEncode(index->sha256), file.SHA256);
  EXPECT_EQ(index->size, 300'000);
  EXPECT_GT(index->chunks.size(), 1u);
  EXPECT_EQ(manifest->Files[1].Chunks, "http://127.0.0.1:8/idx/empty.bin.chunks");
  auto empty = DecodeChunkIndex(ReadWhole(In("idx/empty.bin.chunks")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
}

TEST(RetiredFiles, ListsWhatThePreviousReleaseHadOrRetiredAndThisOneLacks) {
  Manifest previous{"1.1", "", {}, {}};
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), g(64, '9'), k(64, 'e');
  previous.Files = {
      {"a.dll", "", std::string(64, 'A'), 1}, {"Data\\B.txt", "", b, 1}, {"c.mpq", "", c, 1}};
  previous.Removed = {{"gone.dll", g}, {"back.dll", k}, {"c.mpq", c}};
  Manifest current{"1.2", "", {}, {}};
  current.Files = {{"data/b.TXT", "", "b2", 1}, {"back.dll", "", "k2", 1}};
  // Letter case and separators do not tell files apart; a file retired before stays
  // retired for players who skipped a release, once; one that came back is no longer.
  const Retirement retired = RetiredFiles(previous, current);
  EXPECT_EQ(retired.removed,
            (std::vector<RemovedFile>{{"a.dll", a}, {"c.mpq", c}, {"gone.dll", g}}));
  EXPECT_TRUE(retired.refused.empty());
}

// A removal that every launcher refuses would fail every update for good.
TEST(RetiredFiles, LeavesOutWhatNoLauncherWouldRemove) {
  Manifest previous{"1.1", "", {}, {}};
  const std::string digest(64, 'd');
  previous.Files = {{"launcher-config.json", "", digest, 1},
                    {"data/CON.txt", "", digest, 1},
                    {"../outside.dll", "", digest, 1},
                    {"short.dll", "", "12ab", 1},
                    {"fine.dll", "", digest, 1}};
  previous.Removed = {{"PROGRA~1.TXT", digest}};
  const Retirement retired = RetiredFiles(previous, Manifest{"1.2", "", {}, {}});
  EXPECT_EQ(retired.removed, (std::vector<RemovedFile>{{"fine.dll", digest}}));
  ASSERT_EQ(retired.refused.size(), 5u);
  EXPECT_EQ(
      retired.refused[0],
      (RefusedRemoval{"launcher-config.json",
                      R"(manifest path is reserved for the launcher: "launcher-config.json")"}));
  EXPECT_EQ(retired.refused[3],
            (RefusedRemoval{"short.dll", R"(its digest "12ab" is no SHA-256)"}));
  EXPECT_EQ(retired.refused[4].path, "PROGRA~1.TXT");
}

}  // namespace
}  // namespace tq
