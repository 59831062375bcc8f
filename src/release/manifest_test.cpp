/*
 * Pins the JSON form of the manifest records. The tests decode literal documents with DecodeJson
 * and write records with ToJson, both of which follow the Fields lists, so a change there to a
 * key, its place or its Omit::WhenEmpty can break an exact text comparison here. Comparing records
 * after a round trip shows that no value is lost on the way. The tests share no state and may run
 * in any order.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"

namespace tq {
namespace {

// The limits of int64_t are tried from both sides: 9223372036854775807 is read, and one more is
// refused instead of being wrapped or rounded. A fraction or an exponent is refused even where the
// value is whole, as in 1.0 and 1e3.
TEST(ManifestJson, ReadsSizesAsStrictWholeNumbers) {
  // What the size reads as; a refused document is marked so.
  constexpr int64_t kRefused = 1;
  struct Case {
    std::string size;
    std::optional<int64_t> want;  // Nothing: no size listed.
    // When set, `want` is not compared: the loop moves on once the decode has failed.
    bool refused = false;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1234", 1234},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"null", std::nullopt},
      {"9223372036854775808", kRefused, true},
      {"-9223372036854775809", kRefused, true},
      {"1.0", kRefused, true},
      {"1e3", kRefused, true},
      {"\"12\"", kRefused, true},
      {"true", kRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Manifest m;
    // The size goes in as raw text, so a case can be any JSON token; the string case brings its
    // own quotes.
    const Status s = DecodeJson(R"({"files": [{"path": "a", "size": )" + c.size + "}]}", &m);
    if (c.refused) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    // An ASSERT, because Files[0] on the next line would read past the end of an empty list.
    ASSERT_EQ(m.Files.size(), 1u);
    EXPECT_EQ(m.Files[0].Size, c.want);
  }
  // A size of 0 is listed and written; a missing one is neither.
  Manifest m;
  ASSERT_TRUE(DecodeJson(R"({"files": [{"path": "a"}, {"path": "b", "size": 0}]})", &m));
  EXPECT_EQ(m.Files[0].Size, std::nullopt);
  // "url" and "sha256" are written even when empty, as their fields carry no Omit::WhenEmpty.
  // "size" does, but there empty means no value, so a listed 0 stays.
  EXPECT_EQ(ToJson(m.Files[0]), R"({"path":"a","url":"","sha256":""})");
  EXPECT_EQ(ToJson(m.Files[1]), R"({"path":"b","url":"","sha256":"","size":0})");
}

/// A manifest as launchers from before packs read it: every field but the packs.
struct ManifestBeforePacks {
  std::string Version;
  std::string PublishedAt;
  std::vector<NewsItem> News;
  std::vector<ManifestFile> Files;
  int64_t Serial = 0;
  std::string Expires;
  std::vector<RemovedFile> Removed;
  std::string Channel;
  LauncherRelease Launcher;
  std::string BaseURL;
  std::vector<std::string> Mirrors;
};

// The same keys in the same order as Manifest's own list, without "channels", "packs" and
// "packIndex". For a manifest that sets none of those three, both lists must write the same text,
// which the test below relies on.
template <FieldsOf<ManifestBeforePacks> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("publishedAt", r.PublishedAt);
  v("channel", r.Channel, Omit::WhenEmpty);
  v("serial", r.Serial, Omit::WhenEmpty);
  v("expires", r.Expires, Omit::WhenEmpty);
  v("baseUrl", r.BaseURL, Omit::WhenEmpty);
  v("mirrors", r.Mirrors, Omit::WhenEmpty);
  v("news", r.News);
  v("files", r.Files);
  v("removed", r.Removed, Omit::WhenEmpty);
  v("launcher", r.Launcher, Omit::WhenEmpty);
}

TEST(ManifestJson, PacksAreWrittenOnlyWhenSetAndLaunchersBeforeThemReadEveryFileAsBefore) {
  Manifest m{"1.2", "today", {}, {}};
  m.Files = {{"a.txt", "http://h/r/a.txt", std::string(64, 'a'), 5},
             {"b.txt", "http://h/r/b.txt", std::string(64, 'b'), 7}};
  const std::string plain = ToJson(m);
  // One search covers both keys, "packs" and "packIndex"; no path or address in the files above
  // contains the word.
  EXPECT_EQ(plain.find("pack"), std::string::npos);
  m.Packs = {{"http://h/c/packs/0123456789abcdef.pack", 12}};
  m.PackIndex = {"http://h/c/packs/fedcba9876543210.packs", 56, std::string(64, 'c')};
  const std::string packed = ToJson(m);
  Manifest back;
  ASSERT_TRUE(DecodeJson(packed, &back));
  EXPECT_EQ(back, m);
  // The packs are keys beside the files, which keep every field they had: a launcher
  // that knows nothing of packs reads the same files at the same addresses.
  ManifestBeforePacks before;
  ASSERT_TRUE(DecodeJson(packed, &before));
  EXPECT_EQ(before.Files, m.Files);
  // Decoding skipped the two unknown keys, so writing the older record must give back, byte for
  // byte, the text from before the packs were set.
  EXPECT_EQ(ToJson(before), plain);
}

TEST(ManifestJson, CompressedFormsAndPatchesRoundTripAndAreWrittenOnlyWhenSet) {
  // Every field is set and the keys stand in the order of the Fields lists, so the written text
  // can be compared with this one directly.
  const std::string entry = R"({"path":"a.dll","url":"u","sha256":"s","size":9,"chunks":"c",)"
                            R"("frames":{"url":"f","size":5},"zstd":{"url":"z","size":4},)"
                            R"("patches":[{"from":"o","url":"p","size":2,"sha256":"d"}]})";
  ManifestFile file;
  ASSERT_TRUE(DecodeJson(entry, &file));
  EXPECT_EQ(file.Frames, (CompressedForm{"f", 5}));
  EXPECT_EQ(file.Zstd, (CompressedForm{"z", 4}));
  EXPECT_EQ(file.Patches, (std::vector<FilePatch>{{"o", "p", 2, "d"}}));
  EXPECT_EQ(ToJson(file), entry);
  // A form without a size is none; so it is written.
  ManifestFile sizeless;
  ASSERT_TRUE(DecodeJson(R"({"path":"a","frames":{"url":"f"}})", &sizeless));
  // Size stays 0, which empty() takes as not offered whatever the address, so no "frames" key is
  // written below.
  EXPECT_TRUE(sizeless.Frames.empty());
  EXPECT_EQ(ToJson(sizeless), R"({"path":"a","url":"","sha256":""})");
}

TEST(ManifestJson, ReadsWholeManifests) {
  Manifest m;
  // Keys match in any letter case ("Version", "TITLE"), and unknown keys are skipped whatever they
  // hold, so a manifest may gain keys without stopping readers that do not know them.
  ASSERT_TRUE(DecodeJson(R"({"Version": "1.2", "publishedAt": "today", "extra": [1],
      "news": [{"date": "d", "TITLE": "t"}, null],
      "files": [{"path": "a/b.dll", "url": "https://x/a", "sha256": "AB", "size": 3,
                 "comment": "ignored", "md5": "x"}]})",
                         &m));
  EXPECT_EQ(m.Version, "1.2");
  EXPECT_EQ(m.PublishedAt, "today");
  ASSERT_EQ(m.News.size(), 2u);
  EXPECT_EQ(m.News[0], (NewsItem{"d", "t", ""}));
  // A null in the list still takes a place, as an item with empty fields.
  EXPECT_EQ(m.News[1], NewsItem{});
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0], (ManifestFile{"a/b.dll", "https://x/a", "AB", 3}));

  // Each document has one value of the wrong kind: an object for a list, a number for a record, a
  // list for a record, a number for a string.
  for (const char* bad :
       {R"({"files": {}})", R"({"news": [1]})", R"({"files": [[]]})", R"({"version": 1})"}) {
    SCOPED_TRACE(bad);
    Manifest n;
    EXPECT_FALSE(DecodeJson(bad, &n));
  }
}

TEST(ManifestJson, ReadsBackWhatWasWritten) {
  // The texts hold what escaping could damage: "<", "&", a space and a letter outside ASCII. The
  // negative size shows that reading and writing leave the range of a size unchecked.
  Manifest m{"v1",
             "",
             {{"1", "<t>", "s&"}},
             {{"a b/ü.txt", "http://h/a%20b", "ab", -5},
              {"c", "http://h/c", "cd", 1, "http://h/i/c.chunks"}}};
  m.Removed = {{"old/gone.dll", "cd"}};
  m.BaseURL = "http://h/";
  m.Mirrors = {"https://m.example/r", "http://n.example/"};
  Manifest mback;
  // A file without a chunk index is written exactly as before the field existed.
  EXPECT_NE(ToJson(m).find(R"("size":-5},{)"), std::string::npos) << ToJson(m);
  ASSERT_TRUE(DecodeJson(ToJson(m), &mback));
  EXPECT_EQ(mback, m);
  // Without retired files the manifest keeps the form it had before they existed.
  m.Removed.clear();
  EXPECT_EQ(ToJson(m).find("removed"), std::string::npos);
  // So does one without mirrors.
  m.BaseURL.clear();
  m.Mirrors.clear();
  EXPECT_EQ(ToJson(m).find("baseUrl"), std::string::npos);
  EXPECT_EQ(ToJson(m).find("mirrors"), std::string::npos);
}

TEST(ManifestJson, WritesSerialAndExpiryOnlyWhenSetAndRightAfterThePublicationDate) {
  Manifest m;
  m.Version = "1";
  // Empty news and files are written as null, not left out and not as [], since their fields carry
  // no Omit::WhenEmpty.
  EXPECT_EQ(ToJson(m), R"({"version":"1","publishedAt":"","news":null,"files":null})");
  m.Serial = 3;
  m.Expires = "2027-06-30T00:00:00Z";
  const std::string written = ToJson(m);
  EXPECT_EQ(written,
            R"({"version":"1","publishedAt":"","serial":3,"expires":"2027-06-30T00:00:00Z",)"
            R"("news":null,"files":null})");
  Manifest back;
  ASSERT_TRUE(DecodeJson(written, &back));
  EXPECT_EQ(back, m);
  // Like "size", the serial is a whole number.
  EXPECT_FALSE(DecodeJson(R"({"serial": "3"})", &back));
  // Refused, not cut down to 3.
  EXPECT_FALSE(DecodeJson(R"({"serial": 3.5})", &back));
}

TEST(ManifestJson, WritesTheLauncherEntryOnlyWhenSetAndLast) {
  Manifest m;
  m.Version = "1";
  m.Launcher = {"0.2.0",
                {{"linux-x64", {{"tqctl", "https://h/l/linux-x64/tqctl", "ab", 7}}},
                 {"windows-x64", {{"tqctl.exe", "https://h/l/windows-x64/tqctl.exe", "cd", 8}}}}};
  // The launcher's files use the same ManifestFile list as the release's, so their unset chunks,
  // forms and patches are left out in the same way.
  const std::string written = ToJson(m);
  EXPECT_EQ(written,
            R"({"version":"1","publishedAt":"","news":null,"files":null,"launcher":{)"
            R"("version":"0.2.0","platforms":[{"platform":"linux-x64","files":[{"path":"tqctl",)"
            R"("url":"https://h/l/linux-x64/tqctl","sha256":"ab","size":7}]},)"
            R"({"platform":"windows-x64","files":[{"path":"tqctl.exe",)"
            R"("url":"https://h/l/windows-x64/tqctl.exe","sha256":"cd","size":8}]}]}})");
  Manifest back;
  ASSERT_TRUE(DecodeJson(written, &back));
  EXPECT_EQ(back, m);
  // "launcher" must be an object and its "platforms" a list; each of these two lines swaps one for
  // the other.
  EXPECT_FALSE(DecodeJson(R"({"launcher": []})", &back));
  EXPECT_FALSE(DecodeJson(R"({"launcher": {"platforms": {}}})", &back));
}

}  // namespace
}  // namespace tq
