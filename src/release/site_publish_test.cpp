/*
 * Publishes small made-up releases into a site folder under a temporary directory and checks both
 * the returned SitePublication and the files left on disk. The fixture builds a release folder and
 * a request with shared defaults, which a test may alter before it goes to PublishToSite. Calls
 * within one test build on each other: every successful publish becomes the live manifest that the
 * next one reads, so their order decides serials, patches, removals and what a rollback finds. A
 * fixed clock and seeded texts keep the results repeatable. The last test stands apart and only
 * checks how an address is turned back into a site path.
 */
#include "release/site_publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "platform/fs.h"
#include "release/manifest_rules.h"
#include "release/signature_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/release_keys.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Noon UTC on 1 January 2027. Requests here leave publishedAt empty, so this gives the
// "2027-01-01" that the tests expect in the manifest and in the rollback's news item.
const auto kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + 12h;
// Has no trailing slash: the expected addresses add "/files/..." or "/forms/..." themselves.
constexpr std::string_view kBase = "https://h.example/rel";

// Text that compresses, so that its files get frames, a whole stream and patches.
std::string Words(size_t n, uint32_t seed) {
  // The number of words must match the modulus in the loop below.
  static const char* const kWords[] = {"rune ", "Tarnquill ", "of ", "the ", "realm ", "7 "};
  // The standard fixes this generator's sequence, and no distribution is used on top, so a seed
  // gives the same text on every platform. A shorter text is a prefix of a longer one with the
  // same seed, which the patch tests rely on.
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < n) s += kWords[random() % 6];
  // The loop may overshoot by up to 9 characters, as the longest word has 10; cutting makes the
  // size exactly n.
  s.resize(n);
  return s;
}

// True if at least one line's signature verifies with the key, wherever that line stands, so it
// works for a file holding the lines of two manifests. A file that does not parse counts as
// unsigned.
bool SignedBy(const std::string& signatures, const std::string& text, const PublicKey& key) {
  auto lines = ParseSignatureFile(signatures);
  return lines && std::ranges::any_of(*lines, [&](const SignatureLine& line) {
           return VerifySignature(key, text, line.signature);
         });
}

// Each test gets its own temporary directory holding the release folders and one site, so nothing
// is published yet when a test starts.
class SitePublishTest : public ::testing::Test {
 protected:
  std::string In(std::string_view rel) const { return JoinPath({tmp_.path(), rel}); }
  std::string Site(std::string_view rel) const { return JoinPath({site_, rel}); }

  // A release folder `name` holding `files` (path, content).
  std::string Release(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = In(name);
    // A name can be used twice in a test; clearing the folder first keeps files of the earlier use
    // out of the release.
    std::filesystem::remove_all(dir);
    for (const auto& [path, content] : files) WriteTestFile(JoinPath({dir, path}), content);
    return dir;
  }

  // Leaves news, mirrors, channels and launcher unset, so that these come from the live manifest,
  // and patchReleases at its default. Tests change the returned copy for what they check.
  SitePublishRequest Request(std::string releaseDir, std::string version) const {
    SitePublishRequest req{.siteDir = site_, .channel = "live"};
    req.releaseDir = std::move(releaseDir);
    req.version = std::move(version);
    req.baseURL = std::string(kBase);
    req.now = kNow;
    req.expiresIn = 90 * 24h;
    req.compression = {.level = 3, .threads = 4};
    req.keys = {key_};
    return req;
  }

  Result<SitePublication> Publish(std::string releaseDir, std::string version) const {
    return PublishToSite(Request(std::move(releaseDir), std::move(version)));
  }

  // Release folder and version stay empty, because a rollback takes its files from the site's own
  // history.
  Result<SitePublication> Rollback() const {
    SitePublishRequest req = Request("", "");
    req.rollback = true;
    return PublishToSite(req);
  }

  // Returns a reference into the manifest, so the publication holding it has to outlive the
  // result.
  const ManifestFile& Entry(const Manifest& m, std::string_view path) const {
    auto at = std::ranges::find_if(m.Files, [&](const ManifestFile& f) { return f.Path == path; });
    EXPECT_NE(at, m.Files.end()) << path;
    return *at;
  }

  TempDir tmp_;
  // Must stay declared after tmp_: members are initialized in declaration order, and In() reads
  // tmp_.
  std::string site_ = In("site");
  PrivateKey key_ = ParsePrivateKey(kTestPrivateKey).value();
  const std::string text1_ = Words(300'000, 1);
  // The first 150,000 characters equal those of text1_ and the rest differs, so a patch from
  // text1_ has a large common part to draw on.
  const std::string text2_ = Words(150'000, 1) + "CHANGED" + Words(150'000, 2);
};

TEST_F(SitePublishTest, EachReleaseLiesUnderItsVersionAndTheNextCarriesTheLiveOneOver) {
  SitePublishRequest firstRequest = Request(
      Release("r1", {{"data/text.txt", text1_}, {"same.dll", "code"}, {"old.txt", "retired in 2"}}),
      "1.0");
  // Given only in the first request; the second leaves channels unset and must still end up with
  // this list.
  const std::vector<OfferedChannel> beta = {{"beta", "Beta", std::string(kBase) + "/b.json"}};
  firstRequest.channels = beta;
  auto first = PublishToSite(firstRequest);
  ASSERT_TRUE(first) << first.error().message();
  const Manifest& m1 = first->published.manifest;
  EXPECT_EQ(m1.Serial, 1);
  EXPECT_EQ(m1.Channel, "live");
  EXPECT_EQ(m1.Expires, FormatUtcTime(kNow + 90 * 24h));
  EXPECT_EQ(m1.PublishedAt, "2027-01-01");
  EXPECT_EQ(m1.BaseURL, kBase);
  EXPECT_EQ(Entry(m1, "same.dll").URL, std::string(kBase) + "/files/1.0/same.dll");
  EXPECT_EQ(Entry(m1, "data/text.txt").Chunks,
            std::string(kBase) + "/forms/1.0/data/text.txt.chunks");
  // The first manifest's signature file is its own single line, bare as one key signs.
  EXPECT_EQ(ReadWhole(Site("manifest.json")), first->published.text);
  const std::string sig1 = ReadWhole(Site("manifest.json.sig"));
  EXPECT_EQ(sig1.find(" key:"), std::string::npos) << sig1;
  EXPECT_TRUE(SignedBy(sig1, first->published.text, key_.publicKey));
  EXPECT_EQ(ReadWhole(Site("history/live/1-1.0.json")), first->published.text);

  SitePublishRequest next = Request(
      Release("r2", {{"data/text.txt", text2_}, {"same.dll", "code"}, {"new.txt", "came in 2"}}),
      "2.0");
  next.baseURL.clear();  // Carried over, with the mirrors and the news.
  auto second = PublishToSite(next);
  ASSERT_TRUE(second) << second.error().message();
  const Manifest& m2 = second->published.manifest;
  EXPECT_EQ(m2.Serial, 2);
  EXPECT_EQ(m2.BaseURL, kBase);
  EXPECT_EQ(m2.Channels, beta);
  // The unchanged file keeps where it lies, and its forms; the changed one comes under
  // the new version with a patch from the old content.
  EXPECT_EQ(Entry(m2, "same.dll"), Entry(m1, "same.dll"));
  // An unchanged file is not copied under the new version; its entry goes on pointing into
  // files/1.0/.
  EXPECT_FALSE(fs::Exists(Site("files/2.0/same.dll")));
  const ManifestFile& text = Entry(m2, "data/text.txt");
  EXPECT_EQ(text.URL, std::string(kBase) + "/files/2.0/data/text.txt");
  // Stops the test here on a mismatch, since the next line indexes the first patch.
  ASSERT_EQ(text.Patches.size(), 1u);
  EXPECT_EQ(text.Patches[0].From, Digest(text1_));
  EXPECT_EQ(m2.Removed, (std::vector<RemovedFile>{{"old.txt", Digest("retired in 2")}}));
  ASSERT_TRUE(second->replaced);
  EXPECT_EQ(second->replaced->Version, "1.0");

  // Everything new lies in the site, and nothing a host already serves is among it.
  for (const std::string& f : second->newFiles) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::Exists(Site(f)));
    // The manifest and its signature file are kept out of the list because they go up after
    // everything in it; only their history copies belong to it.
    EXPECT_FALSE(f.starts_with("files/1.0/") || f.starts_with("forms/1.0/") ||
                 f == "manifest.json" || f == "manifest.json.sig");
  }
  EXPECT_NE(std::ranges::find(second->newFiles, "files/2.0/new.txt"), second->newFiles.end());
  EXPECT_NE(std::ranges::find(second->newFiles, "history/live/2-2.0.json.sig"),
            second->newFiles.end());

  // The signature file holds the new manifest's line and the live one's: a launcher that
  // read either manifest finds its signature beside it while the host switches them.
  const std::string sig2 = ReadWhole(Site("manifest.json.sig"));
  EXPECT_TRUE(SignedBy(sig2, second->published.text, key_.publicKey));
  EXPECT_TRUE(SignedBy(sig2, first->published.text, key_.publicKey));
  EXPECT_EQ(ParseSignatureFile(sig2).value().size(), 2u);
  // The history copy carries just its own manifest's line. The second line is needed only where
  // one manifest replaces another under the same name.
  EXPECT_EQ(ParseSignatureFile(ReadWhole(Site("history/live/2-2.0.json.sig"))).value().size(), 1u);

  // From 1.0 a player fetches the manifest, its signatures, the patch and the new file.
  ASSERT_EQ(second->fetches.size(), 2u);
  const PlayerFetch& from1 = second->fetches[0];
  EXPECT_EQ(from1.version, "1.0");
  EXPECT_EQ(from1.patches, 1u);
  EXPECT_EQ(from1.whole, 1u);
  // The 9 is the length of "came in 2", the whole content of new.txt. same.dll adds nothing, as
  // the player has it already.
  EXPECT_EQ(from1.bytes, static_cast<int64_t>(second->published.text.size() + sig2.size()) +
                             text.Patches[0].Size + 9);
  EXPECT_EQ(second->fetches[1].version, "");
  // A fresh install has nothing to patch from, so text.txt, same.dll and new.txt all come whole.
  EXPECT_EQ(second->fetches[1].whole, 3u);
}

TEST_F(SitePublishTest, PatchesComeFromTheLastFewReleasesAndUnchangedFilesCostNothing) {
  // Each text is the same 200,000 characters with a different tail, so every release changes the
  // file and every earlier one could serve as a patch source.
  const std::string texts[] = {Words(200'000, 1), Words(200'000, 1) + "B", Words(200'000, 1) + "CC",
                               Words(200'000, 1) + "DDD"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    SitePublishRequest req =
        Request(Release("r" + std::to_string(i), {{"t.txt", texts[i]}}), std::to_string(i));
    req.patchReleases = 2;
    auto done = PublishToSite(req);
    ASSERT_TRUE(done) << done.error().message();
    std::vector<std::string> froms;
    for (const FilePatch& p : Entry(done->published.manifest, "t.txt").Patches)
      froms.push_back(p.From);
    std::vector<std::string> expected;
    // The window of two releases back, cut off at the first one: release 0 expects no patches, 1
    // expects one from 0, 2 expects them from 1 and 0, and 3 from 2 and 1 but no longer from 0.
    for (int back = i - 1; back >= 0 && back >= i - 2; --back)
      expected.push_back(Digest(texts[back]));
    // Both lists are sorted because the order of patches in the manifest is not part of what is
    // checked.
    std::ranges::sort(froms);
    std::ranges::sort(expected);
    EXPECT_EQ(froms, expected);
  }
  // The same files again, as a new version: nothing is compressed or copied anew, and
  // the patches kept are those from the two releases before.
  SitePublishRequest again = Request(In("r3"), "3-again");
  again.patchReleases = 2;
  auto unchanged = PublishToSite(again);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  for (const std::string& f : unchanged->newFiles) EXPECT_TRUE(f.starts_with("history/")) << f;
  EXPECT_EQ(Entry(unchanged->published.manifest, "t.txt").URL,
            std::string(kBase) + "/files/3/t.txt");
  EXPECT_EQ(Entry(unchanged->published.manifest, "t.txt").Patches.size(), 1u);  // From 2.
  // The first entry is the player on release 3, who has every file already and pays only for the
  // manifest and its signatures.
  EXPECT_EQ(unchanged->fetches.front().bytes,
            static_cast<int64_t>(unchanged->published.text.size() +
                                 unchanged->published.signatures.size()));
}

TEST_F(SitePublishTest, ARollbackPublishesTheReleaseBeforeTheLiveOneAgainUnderTheNextSerial) {
  const std::string text3 = text2_ + Words(1000, 3);
  ASSERT_TRUE(Publish(Release("r1", {{"t.txt", text1_}}), "1"));
  auto second = Publish(Release("r2", {{"t.txt", text2_}}), "2");
  ASSERT_TRUE(second);
  // extra.dll exists only in this release, so going back to 2 has to list it as removed.
  ASSERT_TRUE(Publish(Release("r3", {{"t.txt", text3}, {"extra.dll", "3 only"}}), "3"));

  auto back = Rollback();
  ASSERT_TRUE(back) << back.error().message();
  const Manifest& m = back->published.manifest;
  EXPECT_EQ(back->withdrawn, "3");
  EXPECT_EQ(m.Version, "2");
  // The version goes back but the serial goes on: three publishes, then the rollback as the
  // fourth.
  EXPECT_EQ(m.Serial, 4);
  ASSERT_FALSE(m.News.empty());
  EXPECT_EQ(m.News[0],
            (NewsItem{"2027-01-01", "Back to v2", "v3 is withdrawn; this is v2 again."}));
  EXPECT_EQ(m.Removed, (std::vector<RemovedFile>{{"extra.dll", Digest("3 only")}}));
  // Its file where release 2 put it, with a patch for the players who took 3.
  const ManifestFile& t = Entry(m, "t.txt");
  EXPECT_EQ(t.URL, Entry(second->published.manifest, "t.txt").URL);
  // This patch runs from the newer content to the older one, the reverse of a normal release.
  EXPECT_NE(
      std::ranges::find_if(t.Patches, [&](const FilePatch& p) { return p.From == Digest(text3); }),
      t.Patches.end());

  // Rolling back again goes before 2 came, not forward to 3.
  auto again = Rollback();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->published.manifest.Version, "1");
  EXPECT_EQ(again->published.manifest.Serial, 5);
  // Version 1 was first published at serial 1, so no release lies before it.
  auto nothing = Rollback();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(),
            "nothing to roll back to: the site's history of the \"live\" channel has no release "
            "before 1");
}

TEST_F(SitePublishTest, RefusesWhatWouldChangeAServedFileOrMixTheFolders) {
  ASSERT_TRUE(Publish(Release("r1", {{"a.txt", "one"}}), "1"));
  const std::string manifestBefore = ReadWhole(Site("manifest.json"));
  // The request is a function so that its release folder is written only when the case runs. The
  // error is matched as a prefix, which lets a case leave out paths and sizes.
  struct Case {
    const char* name;
    std::function<SitePublishRequest()> request;
    std::string error;
  };
  const Case cases[] = {
      {"a published version with other content",
       [&] {
         return Request(Release("r1b", {{"a.txt", "other"}}), "1");
       },
       "release file \"a.txt\": version 1 is published already with other content; give this "
       "release a new version"},
      {"a version that is no folder name",
       [&] {
         return Request(Release("r2", {{"a.txt", "two"}}), "2/3");
       },
       "version \"2/3\" cannot name a folder of the site"},
      {"the site inside the release",
       [&] {
         SitePublishRequest r = Request(In("r1"), "2");
         // This folder does not exist yet; its place inside the release folder is enough for the
         // refusal.
         r.siteDir = In("r1/site");
         return r;
       },
       "the site folder"},
      {"no address for the site",
       [&] {
         SitePublishRequest r = Request(In("r1"), "2");
         // A site without a live manifest has no "baseUrl" to carry over, so clearing baseURL
         // leaves no address at all. In the site used by the other cases the same request would
         // take the live one's.
         r.siteDir = In("empty-site");
         r.baseURL.clear();
         return r;
       },
       "the address the site is served under is not known"},
      {"a manifest no launcher would read",
       [&] {
         SitePublishRequest r = Request(Release("r2", {{"a.txt", "two"}}), "2");
         // The news body alone is as long as the whole manifest may be, so any surrounding text
         // takes it over the limit.
         r.news = std::vector<NewsItem>{{"today", "long", std::string(kManifestLimit, 'x')}};
         return r;
       },
       "the manifest would hold "},
      {"nothing to sign with",
       [&] {
         SitePublishRequest r = Request(In("r1"), "2");
         r.keys.clear();
         return r;
       },
       "no release key to sign with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = PublishToSite(c.request());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(c.error)) << refused.error().message();
    // Checked after every case, since all share one site: a refusal must leave the live manifest
    // and the served file byte for byte as they were.
    EXPECT_EQ(ReadWhole(Site("manifest.json")), manifestBefore);
    EXPECT_EQ(ReadWhole(Site("files/1/a.txt")), "one");
  }
  // The same version with the same content again is a new manifest of the same files.
  auto same = Publish(In("r1"), "1");
  ASSERT_TRUE(same) << same.error().message();
  // Serial 2 also shows that none of the refused attempts used up a serial.
  EXPECT_EQ(same->published.manifest.Serial, 2);
}

// A pack holding the same files as one the site has is that pack: its frames are read,
// not compressed again (made at another level, they would come out otherwise).
TEST_F(SitePublishTest, AManifestPastWhatEarlierLaunchersReadIsPublishedWithANote) {
  SitePublishRequest r = Request(Release("r1", {{"a.txt", "one"}}), "1");
  // News as long as launchers keep, and the rest of the manifest past the earlier limit.
  r.news = std::vector<NewsItem>{{"today", "long", std::string(kNewsLimit - 200, 'x')}};
  auto published = PublishToSite(r);
  ASSERT_TRUE(published) << published.error().message();
  // Makes sure the manifest really is past the earlier limit, so that the note is tested under the
  // condition it is meant for.
  EXPECT_GT(fs::FileSize(Site("manifest.json")).value(),
            static_cast<int64_t>(kEarlierManifestLimit));
  EXPECT_TRUE(std::ranges::any_of(published->notes, [](const std::string& note) {
    return note.find("launchers built before manifests could grow past") != std::string::npos;
  }));
  // Within it (the news taken out), no note.
  SitePublishRequest next = Request(Release("r2", {{"a.txt", "two"}}), "2");
  // An empty list is not the same as none: none would carry the long news over from the live
  // manifest and keep this one past the limit.
  next.news = std::vector<NewsItem>{};
  auto small = PublishToSite(next);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_TRUE(std::ranges::none_of(small->notes, [](const std::string& note) {
    return note.find("launchers built before") != std::string::npos;
  }));
}

TEST_F(SitePublishTest, UnchangedSmallFilesKeepTheirPacksAndOnlyAChangedPackIsNew) {
  std::vector<std::pair<std::string, std::string>> files;
  // Packs of at least a MiB each.
  for (int i = 0; i < 300; ++i)
    files.emplace_back("data/" + std::to_string(i) + ".txt",
                       Words(40'000, static_cast<uint32_t>(i)));
  // About 12 MB of text in 300 files of 40,000 characters, each with its own seed, which is enough
  // to fill several packs.
  SitePublishRequest first = Request(Release("r1", files), "1");
  first.compression.level = 1;
  auto one = PublishToSite(first);
  ASSERT_TRUE(one) << one.error().message();
  const Manifest& m1 = one->published.manifest;
  // With a single pack the final check would hold with nothing kept (0 equals 1 - 1), so at least
  // two are required.
  ASSERT_GE(m1.Packs.size(), 2u);

  auto same = Publish(In("r1"), "2");  // At level 3.
  ASSERT_TRUE(same) << same.error().message();
  // Release 1 was compressed at level 1 and this request asks for level 3. Equal entries therefore
  // show that the packs were taken over, not made again.
  EXPECT_EQ(same->published.manifest.Packs, m1.Packs);
  EXPECT_EQ(same->published.manifest.PackIndex, m1.PackIndex);
  for (const std::string& f : same->newFiles) EXPECT_FALSE(f.starts_with("packs/")) << f;

  // One file changed: its pack is new, the others stay.
  files[0].second += "changed";
  auto changed = Publish(Release("r3", files), "3");
  ASSERT_TRUE(changed) << changed.error().message();
  const std::vector<CompressedForm>& packs = changed->published.manifest.Packs;
  // Comparing with release 1 is valid although release 2 is the live one, because release 2 was
  // just shown to list the same packs.
  const auto kept = std::ranges::count_if(packs, [&](const CompressedForm& p) {
    return std::ranges::find(m1.Packs, p) != m1.Packs.end();
  });
  EXPECT_EQ(kept, static_cast<long>(packs.size()) - 1);
}

// Escapes are decoded within a segment, so "v%201" gives "v 1". No path comes back for an address
// outside the base, a ".." segment whether plain or written "%2e%2e", an escaped slash, an empty
// segment or a cut-off escape such as "%4".
TEST(SitePathOf, FindsTheFileAnAddressUnderTheSiteNames) {
  const struct {
    std::string url;
    std::optional<std::string> path;
  } cases[] = {
      {"https://h/rel/files/1.0/a.txt", "files/1.0/a.txt"},
      {"https://h/rel/files/v%201/d%C3%A9j%C3%A0/%25.txt", "files/v 1/déjà/%.txt"},
      {"https://h/rel", std::nullopt},
      {"https://h/release/a.txt", std::nullopt},
      {"https://other/rel/a.txt", std::nullopt},
      {"https://h/rel/../a.txt", std::nullopt},
      {"https://h/rel/files/%2e%2e/a.txt", std::nullopt},
      {"https://h/rel/files/a%2Fb.txt", std::nullopt},
      {"https://h/rel/files//a.txt", std::nullopt},
      {"https://h/rel/bad%4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SitePathOf(c.url, "https://h/rel/"), c.path);
  }
}

}  // namespace
}  // namespace tq
