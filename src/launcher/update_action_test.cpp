// The update action with release keys: what a signed release must be to be installed,
// and that nothing of a refused one is fetched.
#include "launcher/update_action.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/paths.h"
#include "launcher/config.h"
#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/release_keys.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "update/mod_state.h"

namespace tq {
namespace {

// Served at "/files/" plus this path and expected below the mod folder at the same path, as
// Installed() checks it.
const std::string kFile = "data/patch.mpq";
const std::string kContent = "patched content";
// Far enough ahead that expiry plays no part in the tests about something else.
constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// Signs exactly the bytes of `text`, so a caller must pass the manifest as it is served, closing
// newline included.
std::string SignWith(const PrivateKey& key, const std::string& text) {
  return FormatSignature(SignMessage(key, {text.data(), text.size()}).value());
}

// A release of one file, with or without a signature beside its manifest.
class SignedReleaseServer : public test::RouteServer {
 public:
  /// A manifest of one file at `path`, served with the file; no signature yet.
  std::string Manifest(int64_t serial, const std::string& expires,
                       const std::string& path = "/manifest.json") {
    // The qualifier is needed because inside this class the plain name Manifest means the member
    // function.
    tq::Manifest m;
    // The version follows the serial, so serial 3 gives "3.3" and serial 9 gives "3.9", which the
    // expected messages and states rely on.
    m.Version = "3." + std::to_string(serial);
    m.News = {{"2026-12-01", "Release " + m.Version, "Notes"}};
    m.Serial = serial;
    m.Expires = expires;
    m.Files = {
        {kFile, Url("/files/" + kFile), Digest(kContent), static_cast<int64_t>(kContent.size())}};
    // This one string is both served and returned, so a signature made over the return value
    // covers the served bytes. Serialising the manifest again could give other bytes.
    const std::string text = ToJson(m, JsonStyle::Indented) + "\n";
    // A later call for the same path replaces the manifest but leaves a signature already routed
    // beside it in place.
    Route(path, text);
    Route("/files/" + kFile, kContent);
    return text;
  }
};

class SignedUpdateTest : public ::testing::Test {
 protected:
  SignedUpdateTest() {
    MakeGameFolder(game_);
    settings_.D2Dir = game_;
    settings_.ManifestURL = server_.Url("/manifest.json");
  }

  // `keys` is always passed on as a set option: an empty vector means a run without release keys,
  // not a fallback to BuiltInReleaseKeys(). The empty address list leaves the choice of address to
  // the settings or the environment.
  ActionResult Update(const std::vector<PublicKey>& keys) {
    CancelContext stop;
    return RunUpdate(stop, client_, settings_, nullptr, {.manifestURLs = {}, .releaseKeys = keys});
  }
  std::string StatePath() const { return JoinPath({mod_, "launcher-state.json"}); }
  // Stands for an earlier run that accepted `serial`. A failed ASSERT here only leaves this
  // helper; the calling test goes on.
  void SetInstalledSerial(int64_t serial) {
    ASSERT_TRUE(SaveModState(mod_, ModState{serial, "old", {}}));
  }
  bool Installed() const { return fs::Exists(JoinPath({mod_, "data", "patch.mpq"})); }

  // The order of these members matters: game_ is built from dir_, mod_ from game_ and keys_ from
  // releaseKey_, and members are initialised in the order they are declared.
  TempDir dir_;
  const std::string game_ = JoinPath({dir_.path(), "game"});
  const std::string mod_ = JoinPath({game_, "TarnquillD2"});
  Config settings_;
  SignedReleaseServer server_;
  std::shared_ptr<HttpClient> client_ =
      NewHttpClient({.timeout = std::chrono::seconds(30), .caFile = {}});
  const PrivateKey releaseKey_ = ParsePrivateKey(kTestPrivateKey).value();
  // A fresh, valid key that is not in keys_, so its signatures are well formed yet must not be
  // accepted unless a test lists the key.
  const PrivateKey otherKey_ = GeneratePrivateKey().value();
  const std::vector<PublicKey> keys_ = {releaseKey_.publicKey};
};

TEST_F(SignedUpdateTest, InstallsAGoodReleaseAndRemembersIt) {
  const std::string manifest = server_.Manifest(3, kFuture);
  // The newline after the signature shows that white space at its end does not spoil it.
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, manifest) + "\n");
  const ActionResult r = Update(keys_);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "Updated 1 file(s) to v3.3.");
  EXPECT_EQ(ReadWhole(JoinPath({mod_, "data", "patch.mpq"})), kContent);
  // The order counts: the signature is asked for before the file, so nothing is fetched on the
  // word of an unchecked manifest.
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/manifest.json", "/manifest.json.sig", "/files/" + kFile}));
  auto state = LoadModState(mod_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (ModState{3, "3.3", {{"2026-12-01", "Release 3.3", "Notes"}}}));
}

// Each case spoils one thing about a release that would otherwise install, then all share the same
// expectations: the exact error, no version reported, no file requested and the state file
// untouched.
TEST_F(SignedUpdateTest, RefusesEveryBadReleaseBeforeAnyFileIsFetched) {
  // `publish` sets up the routes of a case on a cleared server. An `error` that ends in "..." is
  // compared only up to the dots.
  struct Case {
    const char* name;
    int64_t installedSerial = 0;
    std::vector<PublicKey> keys;  // Empty: the release key alone.
    std::function<void(SignedReleaseServer&)> publish;
    std::string error;
  };
  const std::string sigUrl = server_.Url("/manifest.json.sig");
  const Case cases[] = {
      {"one flipped byte of the manifest",
       0,
       {},
       [&](SignedReleaseServer& s) {
         std::string m = s.Manifest(3, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
         // Changes "3.3" to "4.3" after signing. The text is still well-formed JSON of the same
         // length, so only the signature gives the change away.
         m[m.find("3.3")] = '4';
         s.Route("/manifest.json", m);
       },
       "manifest signature does not match any release key"},
      {"no signature",
       0,
       {},
       [&](SignedReleaseServer& s) { s.Manifest(3, kFuture); },
       "manifest signature HTTP 404 from " + sigUrl},
      {"an empty signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         s.Manifest(3, kFuture);
         // The route exists with an empty body, so this is not the HTTP 404 of the case before.
         s.Route("/manifest.json.sig", "");
       },
       "invalid manifest signature: signature is empty"},
      {"an oversized signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         // The signature itself is good; the 5000 blanks alone take it over 4096 bytes, so the
         // limit must apply to what is received, not to the trimmed text.
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m) + std::string(5000, ' '));
       },
       "manifest signature is larger than 4096 bytes"},
      {"a garbage signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         s.Manifest(3, kFuture);
         s.Route("/manifest.json.sig", "<html>Not Found</html>");
       },
       "invalid manifest signature: signature does not start with \"ecdsa-p256-sig:\""},
      {"a signature by another key",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // The signature is right for these bytes, but otherKey_ is not among the keys of the run.
         const std::string m = s.Manifest(3, kFuture);
         s.Route("/manifest.json.sig", SignWith(otherKey_, m));
       },
       "manifest signature does not match any release key"},
      {"the signature of another release",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // The signature is made for serial 2, then the manifest of serial 3 takes over the same
         // path. The signature comes from the right key but covers other bytes.
         const std::string older = s.Manifest(2, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, older));
         s.Manifest(3, kFuture);
       },
       "manifest signature does not match any release key"},
      {"an expired release",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // Properly signed, so the expiry time is the only ground for refusal.
         const std::string m = s.Manifest(3, "2020-01-01T00:00:00Z");
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "manifest expired at 2020-01-01T00:00:00Z"},
      {"an older release",
       5,
       {},
       [&](SignedReleaseServer& s) {
         // Serial 4 is below the 5 that the case records as installed, which a good signature does
         // not outweigh.
         const std::string m = s.Manifest(4, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "manifest serial 4 is older than the installed serial 5"},
      {"a signed manifest without serial",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // A serial of 0 counts as having none.
         const std::string m = s.Manifest(0, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "signed manifest has no serial"},
      {"a signed manifest without expiry time",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, "");
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "signed manifest has no expiry time"},
      {"a signature that is valid but not JSON",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // Called for its file route; the manifest it serves is replaced on the next line. The
         // signature over "not json" holds, so the run gets as far as parsing and fails there.
         s.Manifest(3, kFuture);
         s.Route("/manifest.json", "not json");
         s.Route("/manifest.json.sig", SignWith(releaseKey_, "not json"));
       },
       "invalid manifest JSON: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a state file left by one case, such as serial 5, would decide the outcome of
    // the next.
    std::filesystem::remove_all(mod_);
    if (c.installedSerial > 0) SetInstalledSerial(c.installedSerial);
    const std::string stateBefore = ReadWhole(StatePath());
    // Drops the routes and the recorded requests of the case before: a leftover signature would
    // hide the 404 case, and old requests would break the exact list below.
    server_.Clear();
    c.publish(server_);

    const ActionResult r = Update(c.keys.empty() ? keys_ : c.keys);
    EXPECT_FALSE(r.OK);
    // The rest of such a message is the JSON parser's own wording, which the test does not pin
    // down.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(r.Error.starts_with(c.error.substr(0, c.error.size() - 3))) << r.Error;
    else
      EXPECT_EQ(r.Error, c.error);
    // A refused manifest must not even lend its version to the answer, unlike an accepted one
    // whose files then fail.
    EXPECT_EQ(r.Version, "");
    EXPECT_EQ(server_.Requested(),
              (std::vector<std::string>{"/manifest.json", "/manifest.json.sig"}));
    EXPECT_FALSE(Installed());
    EXPECT_EQ(ReadWhole(StatePath()), stateBefore);
  }
}

TEST_F(SignedUpdateTest, AcceptsEitherKeyDuringARotationAndAnEqualSerial) {
  // The release key comes second, so accepting its signature takes a run that tries more than the
  // first key.
  const std::vector<PublicKey> both = {otherKey_.publicKey, releaseKey_.publicKey};
  for (const PrivateKey* signer : {&releaseKey_, &otherKey_}) {
    SCOPED_TRACE(signer == &releaseKey_ ? "old key" : "new key");
    // Removes the file installed in the round before, so that Installed() speaks for this signer
    // alone.
    std::filesystem::remove_all(mod_);
    // Recorded and offered serial are both 7: only a lower serial is refused, so the same release
    // can be installed again.
    SetInstalledSerial(7);
    const std::string m = server_.Manifest(7, kFuture);
    server_.Route("/manifest.json.sig", SignWith(*signer, m));
    const ActionResult r = Update(both);
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_TRUE(Installed());
    EXPECT_EQ(LoadModState(mod_).value().Serial, 7);
  }
}

TEST_F(SignedUpdateTest, RecordsTheSerialBeforeAnyFileSoAFailedRunStillKeepsOlderReleasesOut) {
  const std::string newer = server_.Manifest(9, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, newer));
  // The signed manifest still lists the digest of kContent, so the manifest is accepted and the
  // failure comes only at the file.
  server_.Route("/files/" + kFile, "tampered");  // Fails its digest.
  const ActionResult failed = Update(keys_);
  ASSERT_FALSE(failed.OK);
  // The manifest was accepted, so its version is reported although the run failed.
  EXPECT_EQ(failed.Version, "3.9");
  auto state = LoadModState(mod_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (ModState{9, "", {}}));  // The serial, but no release installed.

  // Serial 8 is signed and unexpired; it is refused only because the failed run had already
  // recorded 9.
  const std::string older = server_.Manifest(8, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, older));
  EXPECT_EQ(Update(keys_).Error, "manifest serial 8 is older than the installed serial 9");
}

TEST_F(SignedUpdateTest, ABrokenStateFileStopsTheRunBeforeAnyFileRequest) {
  // JSON cut off before its closing brace: the serial cannot be relied on, so a run with keys must
  // stop instead of taking it as 0.
  Write(StatePath(), "{\"serial\": 12");
  const std::string m = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));
  const ActionResult r = Update(keys_);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("mod folder state " + StatePath() + " is unreadable")) << r.Error;
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/manifest.json", "/manifest.json.sig"}));
  // The broken file must stay as it was; a new one in its place would forget the accepted serial.
  EXPECT_EQ(ReadWhole(StatePath()), "{\"serial\": 12");
}

TEST_F(SignedUpdateTest, TheStateIsReadAndWrittenOnlyUnderTheUpdateLock) {
  // Serial 3 would be accepted over this 2, which leaves the held lock as the only obstacle.
  SetInstalledSerial(2);
  const std::string before = ReadWhole(StatePath());
  const std::string m = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));
  // Stays in scope to the end of the test, so the run below cannot get the lock. A wait of 0 is
  // enough as nobody else holds it.
  auto held = LockModFolder(mod_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  const ActionResult r = Update(keys_);
  EXPECT_TRUE(r.Error.starts_with("another update of ")) << r.Error;
  EXPECT_EQ(ReadWhole(StatePath()), before);
  EXPECT_FALSE(Installed());
}

// The signature is looked for at the manifest's own address with ".sig" added, so an address from
// the environment needs one there too.
TEST_F(SignedUpdateTest, NoAddressOverrideSkipsTheCheck) {
  const std::string m = server_.Manifest(3, kFuture, "/elsewhere.json");
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));  // The wrong place.
  settings_.ManifestURL = "";
  ScopedEnv env(std::string(kManifestURLVariable), server_.Url("/elsewhere.json"));
  const ActionResult r = Update(keys_);
  EXPECT_EQ(r.Error, "manifest signature HTTP 404 from " + server_.Url("/elsewhere.json.sig"));
  EXPECT_FALSE(Installed());
}

TEST_F(SignedUpdateTest, SeveralManifestAddressesAreTriedInTurnEachCheckedTheSameWay) {
  // The forged release has the higher serial, 4 against 3, and comes earlier in the list, yet
  // neither may win over the missing trust in its key.
  const std::string forged = server_.Manifest(4, kFuture, "/forged.json");
  server_.Route("/forged.json.sig", SignWith(otherKey_, forged));
  const std::string good = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, good));
  // Nothing is routed at "/down.json", so the first address fails before any signature is asked
  // for.
  const std::vector<std::string> urls = {server_.Url("/down.json"), server_.Url("/forged.json"),
                                         server_.Url("/manifest.json")};
  CancelContext stop;
  ActionResult r =
      RunUpdate(stop, client_, settings_, nullptr, {.manifestURLs = urls, .releaseKeys = keys_});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Version, "3.3");
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/down.json", "/forged.json", "/forged.json.sig",
                                      "/manifest.json", "/manifest.json.sig", "/files/" + kFile}));

  // When none passes, the last one's failure is the run's.
  r = RunUpdate(stop, client_, settings_, nullptr,
                {.manifestURLs = {urls[0], urls[1]}, .releaseKeys = keys_});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "manifest signature does not match any release key");
}

TEST(ReleaseKeys, ReadsKeysBetweenBlanksAndNamesTheOneThatDoesNotRead) {
  const std::string key(kTestPublicKey);
  // Blanks at the start, doubled in the middle and a newline at the end make no empty keys, and a
  // key given twice is kept twice.
  auto two = ParseReleaseKeys(" " + key + "  " + key + "\n");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(ParseReleaseKeys("").value().size(), 0u);
  // Keys are counted from 1 in the message, so the second one is "key 2".
  auto bad = ParseReleaseKeys(key + " ecdsa-p256-pub:abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "key 2: public key is not valid base64");
  // The build names none, so the launcher checks nothing.
  EXPECT_EQ(BuiltInReleaseKeys().value().size(), 0u);
}

// Shows the run without keys: no signature is requested, and the serial in the state file is
// neither checked nor changed.
TEST_F(SignedUpdateTest, WithoutKeysNothingIsCheckedAndOnlyTheInstalledReleaseIsKept) {
  // With keys, the missing serial and the missing expiry time would each be refused.
  server_.Manifest(0, "");
  const ActionResult r = Update({});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(Installed());
  EXPECT_EQ(server_.Requested(), (std::vector<std::string>{"/manifest.json", "/files/" + kFile}));
  EXPECT_EQ(LoadModState(mod_).value(),
            (ModState{0, "3.0", {{"2026-12-01", "Release 3.0", "Notes"}}}));

  // A serial accepted before stays; a state file that does not read is left alone.
  SetInstalledSerial(5);
  // The manifest still has serial 0, yet 5 stays recorded while the version "old" gives way to
  // "3.0".
  ASSERT_TRUE(Update({}).OK);
  EXPECT_EQ(LoadModState(mod_).value().Serial, 5);
  EXPECT_EQ(LoadModState(mod_).value().Version, "3.0");
  // The same broken text that stops a run with keys; here the run succeeds and leaves it in place.
  Write(StatePath(), "{\"serial\": 12");
  EXPECT_TRUE(Update({}).OK);
  EXPECT_EQ(ReadWhole(StatePath()), "{\"serial\": 12");
}

}  // namespace
}  // namespace tq
