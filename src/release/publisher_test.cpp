/*
 * Publishes small folders made on the spot and checks both the returned manifest and the files
 * written beside it. The release tests list a folder, build its manifest and then read the
 * indexes, frames, patches and packs back through the decoders, comparing with the original
 * contents. The tests of retired files work on manifests in memory. The launcher tests fill one
 * folder per platform and check the entries or the refusal. Contents come from fixed seeds and
 * patterns, so repeated runs see the same bytes.
 */
#include "release/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/chunk_index.h"
#include "release/pack_index.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace tq {
namespace {

// The base may end in no slash, one or several and still gives one before the path. Encoding works
// on bytes, so "é" becomes two escapes, %C3%A9, and "/" survives only because the path is split at
// it first.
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

// GoogleTest makes a new fixture for each test, so each one starts with a temporary folder of its
// own.
class ReleaseFolderTest : public ::testing::Test {
 protected:
  // Tests use this to put the release and what is written for it side by side, as "rel" and "idx",
  // so that the output never lies in the folder being listed.
  std::string In(std::string_view rel) { return JoinPath({tmp_.path(), rel}); }
  TempDir tmp_;
};

// The expected order follows byte values: "Z" (0x5A) before "a" (0x61), the blank in "a b" (0x20)
// before the "/" in "a/" (0x2F), and "é" last, as its first byte is 0xC3.
TEST_F(ReleaseFolderTest, ListsRegularFilesInByteOrderAndSkipsLinks) {
  WriteTestFile(In("b.txt"), "b");
  WriteTestFile(In("a/z.txt"), "z");
  WriteTestFile(In("a b/c.txt"), "c");
  WriteTestFile(In("Z.txt"), "Z");
  WriteTestFile(In("é.txt"), "e");
  WriteTestFile(In("a/deep/er/x"), "x");
  // An empty folder must appear in none of the lists.
  ASSERT_TRUE(fs::MkdirAll(In("empty"), 0755));
  namespace sfs = std::filesystem;
  // The first link is made with the overload that reports through `ec` instead of throwing, to
  // find out whether links can be made here; the later ones may then throw.
  std::error_code ec;
  sfs::create_symlink("b.txt", In("link.txt"), ec);
  // Windows grants symbolic links only to administrators and in developer mode.
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  sfs::create_directory_symlink(tmp_.path(), In("a/loop"));  // Would recurse forever if followed.
  // If this link were followed, the listing would take in the whole disk.
  sfs::create_directory_symlink("/", In("root"));

  auto listing = ListReleaseFiles(tmp_.path());
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files, (std::vector<std::string>{"Z.txt", "a b/c.txt", "a/deep/er/x",
                                                      "a/z.txt", "b.txt", "é.txt"}));
  // A link is reported under its own path, with nothing from behind it.
  EXPECT_EQ(listing->skipped, (std::vector<std::string>{"a/loop", "link.txt", "root"}));
}

TEST_F(ReleaseFolderTest, RefusesNamesThatWouldInstallElsewhere) {
  if (NativePathStyle() == PathStyle::Windows)
    GTEST_SKIP() << "Windows cannot make such names: \\ separates, \":\" names a stream, a "
                    "trailing blank is dropped";
  const struct {
    // `error` is the beginning of the expected message; some rows stop before the part that quotes
    // the name again.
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
      {".tq-launcher-update/old/tqctl",
       R"(release file ".tq-launcher-update/old/tqctl": manifest path is reserved for the )"
       R"(launcher: ".tq-launcher-update/old/tqctl")"},
      {"x.download.tmp/g",
       R"(release file "x.download.tmp/g": manifest path is reserved for the launcher: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since a refused name left over from an earlier case would fail the
    // listing by itself.
    TempDir release;
    // With one acceptable file present, the refusal can only come from the name under test and not
    // from a folder without files.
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

  // `first` is the one that sorts first in byte order, because the message names the pair in the
  // sorted list's order. On Windows these pairs could not be made as two files, which the skip at
  // the top takes care of.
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
    // Quote and the publisher's JSON quoting write these names alike, as they hold neither control
    // characters nor quotes.
    EXPECT_EQ(listing.error().message(), "release files " + Quote(t.first) + " and " +
                                             Quote(t.second) +
                                             " differ only in letter case: they would be one "
                                             "file on Windows");
  }
  // A root that does not exist is an error, not an empty listing.
  EXPECT_FALSE(ListReleaseFiles(In("missing")));
}

TEST_F(ReleaseFolderTest, BuildsTheManifestWithDigestsSizesAndAddresses) {
  WriteTestFile(In("data/a b.txt"), "alpha");
  WriteTestFile(In("empty.bin"), "");
  auto listing = ListReleaseFiles(tmp_.path());
  ASSERT_TRUE(listing);
  // No chunks folder is set, so the manifest should hold plain entries: address, digest and size.
  const ReleaseInfo info{"http://127.0.0.1:8/rel/", "1.4", "today", {{"d", "t", "s"}}};
  auto manifest = BuildReleaseManifest(tmp_.path(), *listing, info);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Compared as a whole, so a field that gets filled without being asked for fails the test as
  // well. The blank in "a b.txt" is kept in the path and encoded in the address.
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
  // Long enough to be cut into more than one chunk, which is checked below.
  WriteTestFile(In("rel/data/a b.txt"), PatternBytes(300'000));
  WriteTestFile(In("rel/empty.bin"), "");
  auto listing = ListReleaseFiles(In("rel"));
  ASSERT_TRUE(listing);
  ReleaseInfo info{"http://127.0.0.1:8/rel", "1", "", {}};
  // Outside "rel"; index files written into the release folder would be listed by the next
  // publish.
  info.chunksDir = In("idx");
  info.chunksBaseURL = "http://127.0.0.1:8/idx/";
  auto manifest = BuildReleaseManifest(In("rel"), *listing, info);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->Files.size(), 2u);
  const ManifestFile& file = manifest->Files[0];
  EXPECT_EQ(file.Chunks, "http://127.0.0.1:8/idx/data/a%20b.txt.chunks");
  EXPECT_EQ(file.SHA256, Sha256Hex(PatternBytes(300'000)));
  EXPECT_EQ(file.Size, 300'000);
  // On disk the index keeps the file's own name, blank included; only its address is
  // percent-encoded.
  auto index = DecodeChunkIndex(ReadWhole(In("idx/data/a b.txt.chunks")));
  ASSERT_TRUE(index) << index.error().message();
  // The index carries the digest of the whole file, which has to agree with the manifest's.
  EXPECT_EQ(HexEncode(index->sha256), file.SHA256);
  EXPECT_EQ(index->size, 300'000);
  EXPECT_GT(index->chunks.size(), 1u);
  // An empty file gets an index too, one without chunks, so each entry here has an address to ask
  // for.
  EXPECT_EQ(manifest->Files[1].Chunks, "http://127.0.0.1:8/idx/empty.bin.chunks");
  auto empty = DecodeChunkIndex(ReadWhole(In("idx/empty.bin.chunks")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
}

/// Decodes `compressed` whole (with `prefix` as a patch's reference); "" when it fails.
std::string Decoded(const std::string& compressed, std::span<const char> prefix = {}) {
  // Allows windows of up to 2^27 bytes (128 MiB), well above the sizes used in these tests.
  ZstdDecoder decoder({.windowLogMax = 27, .prefix = prefix});
  // `room` takes 64 KiB of output at a time, so longer contents are gathered over several steps.
  std::string out, room(1 << 16, '\0');
  std::span<const char> in(compressed);
  for (;;) {
    auto step = decoder.Decode(in, room);
    if (!step) return "";
    out.append(room.data(), step->written);
    in = in.subspan(step->read);
    // Used-up input alone is not the end: the decoder may still hold output that did not fit into
    // `room`. The loop stops once a step has written nothing as well.
    if (in.empty() && step->written == 0) return out;
  }
}

// Compressible text that depends on nothing but `n` and `seed`: the standard fixes what mt19937
// yields, and taking the remainder avoids the library's distributions, whose results may differ
// between implementations.
std::string Words(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"rune ", "Tarnquill ", "of ", "the ", "realm ", "7 "};
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < n) s += kWords[random() % 6];
  // The loop stops at or just past `n`, often in the middle of a word; this cuts the text to the
  // exact size.
  s.resize(n);
  return s;
}

// One publish with three kinds of file: text that compresses and has changed a little, a file that
// has not changed, and noise. Each compressed form is decoded and compared with the content, so a
// wrong offset, length or patch reference shows up as different bytes.
TEST_F(ReleaseFolderTest, CompressedFormsAndPatchesDecodeToTheFile) {
  // Its second half repeats the first, further back than any chunk reaches: the whole
  // stream is much smaller than the frames.
  const std::string old = Words(750'000, 1) + Words(750'000, 1);
  std::string text = old;
  // Five bytes replace five, so the length stays 1,500,000 and only one small spot differs from
  // the old text. That is what lets the patch be tiny.
  text.replace(700'000, 5, "RUNES");
  const auto noiseOf = [](uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(200'000, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  const std::string noise = noiseOf(2);
  WriteTestFile(In("rel/text.txt"), text);
  WriteTestFile(In("rel/same.txt"), "unchanged");
  WriteTestFile(In("rel/noise.bin"), noise);
  // Two earlier releases with the same old text make one patch; the noise's patch from
  // other noise is no smaller than the noise itself, and is left out.
  for (const char* folder : {"v1", "v2"}) {
    WriteTestFile(In(std::string(folder) + "/text.txt"), old);
    WriteTestFile(In(std::string(folder) + "/same.txt"), "unchanged");
    WriteTestFile(In(std::string(folder) + "/noise.bin"), noiseOf(3));
  }
  auto listing = ListReleaseFiles(In("rel"));
  ASSERT_TRUE(listing);
  ReleaseInfo info{"http://h/rel", "2", "", {}};
  info.chunksDir = In("idx");
  info.chunksBaseURL = "http://h/idx";
  info.patchFrom = {In("v1"), In("v2")};
  info.compression = {.level = 3, .threads = 4};
  auto manifest = BuildReleaseManifest(In("rel"), *listing, info);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Entries come in the listing's byte order: noise.bin, same.txt, text.txt. The references below
  // rely on these positions.
  ASSERT_EQ(manifest->Files.size(), 3u);
  const ManifestFile& noiseEntry = manifest->Files[0];
  const ManifestFile& sameEntry = manifest->Files[1];
  const ManifestFile& textEntry = manifest->Files[2];
  EXPECT_TRUE(noiseEntry.Patches.empty());
  // Noise does not compress: no compressed forms, and its chunks as ranges of the plain
  // file (version 2).
  EXPECT_TRUE(noiseEntry.Frames.empty());
  EXPECT_TRUE(noiseEntry.Zstd.empty());
  // Forms that are not worth listing must not stay behind on disk either.
  EXPECT_FALSE(fs::Exists(In("idx/noise.bin.frames")));
  EXPECT_FALSE(fs::Exists(In("idx/noise.bin.zst")));
  auto noiseIndex = DecodeChunkIndex(ReadWhole(In("idx/noise.bin.chunks")));
  ASSERT_TRUE(noiseIndex) << noiseIndex.error().message();
  EXPECT_EQ(noiseIndex->layout, ChunkLayout::Plain);
  // Both earlier releases hold the same bytes, so there is nothing to patch from.
  EXPECT_TRUE(sameEntry.Patches.empty());

  // The frames file is the chunks, frame by frame, as the version 4 index says, cut by
  // the rules for compressed chunks.
  auto index = DecodeChunkIndex(ReadWhole(In("idx/text.txt.chunks")));
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->layout, ChunkLayout::Wide);
  // Cuts the same text afresh, as a yardstick for the lengths in the index that was read back. The
  // counts are asserted equal before the loop indexes both lists.
  const ChunkIndex cut = IndexContent(text, ChunkLayout::Wide);
  ASSERT_EQ(index->chunks.size(), cut.chunks.size());
  EXPECT_GT(index->chunks.size(), 1u);
  const std::string frames = ReadWhole(In("idx/text.txt.frames"));
  EXPECT_EQ(textEntry.Frames,
            (CompressedForm{"http://h/idx/text.txt.frames", static_cast<int64_t>(frames.size())}));
  EXPECT_LT(frames.size(), text.size() / 2);
  for (size_t i = 0; i < index->chunks.size(); ++i) {
    const Chunk& c = index->chunks[i];
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(c.length, cut.chunks[i].length);
    // Checked before substr, which would quietly shorten a length that runs past the end and throw
    // for an offset beyond it.
    ASSERT_LE(static_cast<size_t>(c.frameOffset + c.frameLength), frames.size());
    // Compared inside EXPECT_TRUE, so that a failure does not print long binary strings.
    EXPECT_TRUE(Decoded(frames.substr(c.frameOffset, c.frameLength)) ==
                text.substr(c.offset, c.length));
  }
  const Chunk& last = index->chunks.back();
  // The last frame ends where the file ends, so no stray bytes follow it.
  EXPECT_EQ(static_cast<size_t>(last.frameOffset + last.frameLength), frames.size());

  const std::string stream = ReadWhole(In("idx/text.txt.zst"));
  EXPECT_EQ(textEntry.Zstd,
            (CompressedForm{"http://h/idx/text.txt.zst", static_cast<int64_t>(stream.size())}));
  EXPECT_TRUE(Decoded(stream) == text);

  ASSERT_EQ(textEntry.Patches.size(), 1u);
  const FilePatch& patch = textEntry.Patches[0];
  const std::string from = Sha256Hex(old);
  EXPECT_EQ(patch.From, from);
  // The name holds the first 16 hex digits of the old file's digest, so patches from different old
  // versions of one file do not overwrite each other.
  const std::string name = "text.txt." + from.substr(0, 16) + ".patch";
  EXPECT_EQ(patch.URL, "http://h/idx/" + name);
  const std::string bytes = ReadWhole(In("idx/" + name));
  EXPECT_EQ(patch.Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(patch.SHA256, Sha256Hex(bytes));
  // The text has 1.5 million bytes; a patch this small shows that the old content really served as
  // its reference.
  EXPECT_LT(bytes.size(), 1000u);
  // Decoding needs `old` as the prefix: the patch refers to bytes that it does not contain.
  EXPECT_TRUE(Decoded(bytes, old) == text);
}

/// The files of a packed release as its packs hold them, by path: each packed file's
/// bytes taken out of its pack by what the index says. Fails the test when the index or a
/// pack does not read.
std::map<std::string, std::string> Unpacked(const Manifest& manifest, const std::string& idx) {
  std::map<std::string, std::string> out;
  // The part of the address after the last "/" is also the file's name in the "packs" folder.
  const std::string indexBytes = ReadWhole(JoinPath(
      {idx, "packs", manifest.PackIndex.URL.substr(manifest.PackIndex.URL.rfind('/') + 1)}));
  EXPECT_EQ(manifest.PackIndex.SHA256, Sha256Hex(indexBytes));
  EXPECT_EQ(manifest.PackIndex.Size, static_cast<int64_t>(indexBytes.size()));
  auto index = DecodePackIndex(indexBytes);
  if (!index) {
    // ADD_FAILURE with a return, because the ASSERT macros cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << index.error().message();
    return out;
  }
  EXPECT_EQ(index->packs, manifest.Packs.size());
  std::vector<std::string> packs;
  // The index refers to packs by their position in the manifest's list, so `packs` has to be
  // filled in that same order.
  for (uint32_t p = 0; p < manifest.Packs.size(); ++p) {
    const std::string& url = manifest.Packs[p].URL;
    packs.push_back(ReadWhole(JoinPath({idx, "packs", url.substr(url.rfind('/') + 1)})));
    EXPECT_EQ(manifest.Packs[p].Size, static_cast<int64_t>(packs.back().size()));
    EXPECT_EQ(index->PackSize(p), manifest.Packs[p].Size);
  }
  const PackedFiles files(*index);
  for (const ManifestFile& entry : manifest.Files) {
    FileDigest digest{};
    // Turns 64 hex digits into 32 bytes, two digits at a time: "ab" becomes 0xAB.
    for (size_t i = 0; i < 32; ++i)
      digest[i] = static_cast<unsigned char>(std::stoi(entry.SHA256.substr(2 * i, 2), nullptr, 16));
    // Files are found by digest and size, not by path. That is how copy.txt and t7.txt, which have
    // the same content, both lead to the one stored copy.
    const PackedFile* file = files.Find(digest, entry.Size.value_or(0));
    // A file in no pack is simply missing from the result; the caller sees it by comparing the
    // whole map.
    if (file == nullptr) continue;
    const PackFrame& frame = index->frames[file->frame];
    // Two cuts are needed: first the frame's compressed bytes out of the pack, then the file's
    // bytes out of the decoded frame, which may hold several files.
    const std::string content =
        Decoded(packs[frame.pack].substr(static_cast<size_t>(frame.offset), frame.length));
    EXPECT_EQ(content.size(), frame.content);
    out[entry.Path] = content.substr(file->offset, file->length);
  }
  return out;
}

// The 110 files grow by 997 bytes each, from 40,000 to 148,673, and come to about 10 MB of text,
// enough to fill more than one pack at this level. Three publishes follow, each into an index
// folder of its own: the first, an unchanged one, and one with a single file edited.
TEST_F(ReleaseFolderTest, PacksTheSmallFilesAndAnUnchangedPublishWritesTheSamePacks) {
  std::map<std::string, std::string> small;
  for (int i = 0; i < 110; ++i)
    small["data/global/t" + std::to_string(i) + ".txt"] = Words(40'000 + 997 * i, i);
  small["data/global/copy.txt"] = small["data/global/t7.txt"];  // Packed once, found twice.
  for (const auto& [path, content] : small) WriteTestFile(In("rel/" + path), content);
  WriteTestFile(In("rel/empty.bin"), "");
  // Exactly at the limit and expected outside the packs, so the limit is the first size that is
  // not packed.
  WriteTestFile(In("rel/large.mpq"), PatternBytes(kPackedFileLimit));
  // Each call lists the folder anew, so that it picks up edits made since the last publish.
  const auto publish = [&](const std::string& idx) {
    auto listing = ListReleaseFiles(In("rel"));
    EXPECT_TRUE(listing);
    ReleaseInfo info{"http://h/rel", "1", "", {}};
    info.chunksDir = In(idx);
    info.chunksBaseURL = "http://h/" + idx;
    info.compression = {.level = 3, .threads = 4};
    auto manifest = BuildReleaseManifest(In("rel"), *listing, info);
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest.value_or(Manifest{});
  };
  const Manifest first = publish("idx");
  // Asserted because the checks below take the first pack.
  ASSERT_FALSE(first.Packs.empty());
  EXPECT_TRUE(first.PackIndex.URL.starts_with("http://h/idx/packs/"));
  EXPECT_TRUE(first.PackIndex.URL.ends_with(".packs"));
  // Every small file is in a pack, byte for byte; the empty and the large one are not,
  // and every file keeps its own address.
  EXPECT_EQ(Unpacked(first, In("idx")), small);
  for (const ManifestFile& f : first.Files)
    EXPECT_EQ(f.URL, ReleaseFileURL("http://h/rel", f.Path));

  // A pack holds frames one after another: the whole of it decodes to its files.
  const std::string& url = first.Packs[0].URL;
  const std::string whole = Decoded(ReadWhole(In("idx/packs/" + url.substr(url.rfind('/') + 1))));
  // The pack follows the listing's byte order, in which "copy.txt" comes before "t0.txt". The
  // shared content therefore sits at the front, under the copy's place and not at t7's.
  EXPECT_TRUE(whole.starts_with(small["data/global/copy.txt"] + small["data/global/t0.txt"]));

  // Published again: the same packs under the same names; with one file changed, the
  // packs before the one that holds it are the same too.
  const auto names = [](const Manifest& m) {
    std::vector<std::string> out;
    // Only the last part of the address is kept, as the index folder's name differs from one
    // publish to the next.
    for (const CompressedForm& pack : m.Packs) out.push_back(pack.URL.substr(pack.URL.rfind('/')));
    // The index's name goes last, so front() is the first pack and back() the index.
    out.push_back(m.PackIndex.URL.substr(m.PackIndex.URL.rfind('/')));
    return out;
  };
  const Manifest again = publish("idx2");
  EXPECT_EQ(names(again), names(first));
  // With a single pack, the check that an earlier pack keeps its name would mean nothing.
  ASSERT_GT(first.Packs.size(), 1u);
  // In byte order "t99.txt" is the last of the packed files, so the edit leaves the front of the
  // first pack's contents alone.
  WriteTestFile(In("rel/data/global/t99.txt"), "edited");
  small["data/global/t99.txt"] = "edited";
  const Manifest edited = publish("idx3");
  EXPECT_EQ(Unpacked(edited, In("idx3")), small);
  EXPECT_EQ(names(edited).front(), names(first).front());
  // The index changes with the edit, since it has to tell where the new content lies.
  EXPECT_NE(names(edited).back(), names(first).back());
}

TEST(RetiredFiles, ListsWhatThePreviousReleaseHadOrRetiredAndThisOneLacks) {
  Manifest previous{"1.1", "", {}, {}};
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), g(64, '9'), k(64, 'e');
  // The upper-case digest of a.dll is expected back in lower case, and "Data\B.txt" must match
  // "data/b.TXT" in the current release.
  previous.Files = {
      {"a.dll", "", std::string(64, 'A'), 1}, {"Data\\B.txt", "", b, 1}, {"c.mpq", "", c, 1}};
  // c.mpq is both listed and already retired with the same digest and should come out once;
  // back.dll is in the current release again and should not come out.
  previous.Removed = {{"gone.dll", g}, {"back.dll", k}, {"c.mpq", c}};
  Manifest current{"1.2", "", {}, {}};
  // The digests differ from the earlier ones on purpose: a path counts as kept even when its
  // content has changed.
  current.Files = {{"data/b.TXT", "", "b2", 1}, {"back.dll", "", "k2", 1}};
  // Letter case and separators do not tell files apart; a file retired before stays
  // retired for players who skipped a release, once; one that came back is no longer.
  const Retirement retired = RetiredFiles(previous, current);
  // The order is the input's, the previous files first and then the earlier removals, without
  // sorting.
  EXPECT_EQ(retired.removed,
            (std::vector<RemovedFile>{{"a.dll", a}, {"c.mpq", c}, {"gone.dll", g}}));
  EXPECT_TRUE(retired.refused.empty());
}

// A removal that every launcher refuses would fail every update for good.
TEST(RetiredFiles, LeavesOutWhatNoLauncherWouldRemove) {
  Manifest previous{"1.1", "", {}, {}};
  const std::string digest(64, 'd');
  // Three paths that the rules refuse, one digest that is too short, and one removal that should
  // go through, which shows that a refusal does not stop the rest.
  previous.Files = {{"launcher-config.json", "", digest, 1},
                    {"data/CON.txt", "", digest, 1},
                    {"../outside.dll", "", digest, 1},
                    {"short.dll", "", "12ab", 1},
                    {"fine.dll", "", digest, 1}};
  // Earlier removals pass through the same checks, so having been listed once does not exempt a
  // path. It comes after the files and so is refused[4].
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

// Adds nothing to the fixture; it gives the launcher tests a name of their own.
class LauncherFolderTest : public ReleaseFolderTest {};

TEST_F(LauncherFolderTest, ListsEachPlatformsFilesUnderItsOwnAddress) {
  WriteTestFile(In("linux-x64/tarnquill-launcher"), "elf launcher");
  WriteTestFile(In("linux-x64/tqctl"), "elf tqctl");
  WriteTestFile(In("windows-x64/tarnquill-launcher.exe"), "pe launcher");
  WriteTestFile(In("windows-x64/docs/README.txt"), "read me");
  WriteTestFile(In("windows-x64/Thumbs.db"), "");
  // Clutter directly in the launcher folder is put up with, unlike other files there.
  WriteTestFile(In(".DS_Store"), "");

  auto listing = BuildLauncherRelease(tmp_.path(), "0.2.0", "https://h.example/launcher/0.2.0/");
  ASSERT_TRUE(listing) << listing.error().message();
  // The path is relative to the platform's folder, while the address has the platform in it;
  // digest and size are worked out from the content.
  auto entry = [](std::string path, std::string platformPath, std::string_view content) {
    return ManifestFile{std::move(path), "https://h.example/launcher/0.2.0/" + platformPath,
                        Digest(content), static_cast<int64_t>(content.size())};
  };
  EXPECT_EQ(listing->release,
            (LauncherRelease{
                "0.2.0",
                {{"linux-x64",
                  {entry("tarnquill-launcher", "linux-x64/tarnquill-launcher", "elf launcher"),
                   entry("tqctl", "linux-x64/tqctl", "elf tqctl")}},
                 {"windows-x64",
                  {entry("docs/README.txt", "windows-x64/docs/README.txt", "read me"),
                   entry("tarnquill-launcher.exe", "windows-x64/tarnquill-launcher.exe",
                         "pe launcher")}}}}));
  // Clutter from the top of the folder comes first and bare, then each platform's with its folder
  // in front.
  EXPECT_EQ(listing->clutter, (std::vector<std::string>{".DS_Store", "windows-x64/Thumbs.db"}));
}

TEST_F(LauncherFolderTest, RefusesWhatNoLauncherCouldTake) {
  struct Case {
    const char* name;
    // Fills a folder that the loop has just emptied. An ASSERT inside leaves only this function,
    // not the test.
    std::function<void(const std::string& dir)> make;
    std::string version;
    // The beginning of the expected message, so rows may leave out its tail.
    std::string error;
  };
  // The same path serves each case, because the expected messages quote it.
  const std::string dir = tmp_.path();
  // As the message quotes it: a JSON text.
  const std::string quoted = "\"" + test::JsonPathText(dir) + "\"";
  const Case cases[] = {
      {"a version that is no dotted whole numbers",
       [](const std::string& d) {
         // A folder that would be accepted, so the refusal can only be about the version.
         WriteTestFile(JoinPath({d, "linux-x64/tqctl"}), "x");
       },
       "0.2.0-beta", "launcher version \"0.2.0-beta\" is no dotted whole numbers"},
      {"a folder of no platform",
       [](const std::string& d) {
         // The proper platform beside the misspelt one shows that one good folder does not excuse
         // another.
         WriteTestFile(JoinPath({d, "linux-x64/tqctl"}), "x");
         WriteTestFile(JoinPath({d, "linux_x64/tqctl"}), "x");
       },
       "0.2.0",
       "launcher folder " + quoted +
           " holds \"linux_x64\", which is no platform's folder (linux-x64, windows-x64)"},
      {"a file beside the platforms' folders",
       [](const std::string& d) {
         WriteTestFile(JoinPath({d, "tqctl"}), "x");
       },
       "0.2.0", "launcher folder " + quoted + " holds \"tqctl\", which is no platform's folder"},
      {"no platform at all", [](const std::string&) {}, "0.2.0",
       "launcher folder " + quoted + " holds no platform's folder (linux-x64, windows-x64)"},
      {"a platform without files",
       [](const std::string& d) {
         // A folder holding just an empty folder counts as having no files.
         ASSERT_TRUE(fs::MkdirAll(JoinPath({d, "windows-x64/empty"}), 0755));
       },
       "0.2.0", "launcher files for windows-x64: release folder"},
      {"a file no launcher's folder may hold",
       [](const std::string& d) {
         WriteTestFile(JoinPath({d, "windows-x64/launcher-config.json"}), "{}");
       },
       "0.2.0", "launcher files for windows-x64: release file \"launcher-config.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the previous case's files, which would otherwise change what this case is
    // refused for.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(fs::MkdirAll(dir, 0755));
    c.make(dir);
    auto listing = BuildLauncherRelease(dir, c.version, "https://h.example/l");
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().message().starts_with(c.error)) << listing.error().message();
  }
}

TEST_F(LauncherFolderTest, RefusesTheManifestBeingWrittenInsideIt) {
  WriteTestFile(In("linux-x64/tqctl"), "x");
  // The file has to exist before its identity can be taken, just as an output does that is already
  // open when the listing runs.
  WriteTestFile(In("linux-x64/manifest.json"), "");
  const std::vector<fs::FileId> output = {fs::IdentityOf(In("linux-x64/manifest.json")).value()};
  auto listing = BuildLauncherRelease(tmp_.path(), "0.2.0", "https://h.example/l", output);
  ASSERT_FALSE(listing);
  // Looks for the part that explains the consequence, since the message begins with the file's
  // full path.
  EXPECT_NE(listing.error().message().find("the next publish would ship it to every launcher"),
            std::string::npos)
      << listing.error().message();
}

}  // namespace
}  // namespace tq
