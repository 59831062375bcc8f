// The update run that the settings ask for, from its request to the page's answer:
// where the manifest comes from, what a signed release must be to be installed, and
// that nothing of a refused one is fetched.
#include "launcher/update_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "launcher/update_answer.h"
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

// The run of `settings` as the window's actions and tqctl make it, and its answer.
ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& sink,
                       const UpdateOptions& options) {
  // Settings that give no request, such as those with a folder that is not a valid game folder,
  // end here with their own error. UpdateRun is not called, so nothing is asked of the network.
  auto request = UpdateRequestFor(settings, options);
  if (!request) return UpdateFailure(request.error());
  // This is read before UpdateRun starts, so the answer gets the state of the game folder from
  // before the run touched it. Moved into the call below, it could depend on the order in which
  // the arguments are evaluated.
  const bool playable = StillPlayable(settings.D2Dir);
  return UpdateAnswer(UpdateRun(stop, std::move(client), *request, sink), playable);
}

// A valid game folder's settings, changed by `change`.
class UpdateRequestForTest : public ::testing::Test {
 protected:
  // The folder is made in the constructor because UpdateRequestFor refuses settings whose D2Dir is
  // not a valid game folder.
  UpdateRequestForTest() { MakeGameFolder(game_); }

  // The change comes last, over the default settings and the valid folder, so a test can override
  // either of them.
  UpdateRequest RequestWith(auto change, const UpdateOptions& options = {}) {
    Config settings = DefaultConfig();
    settings.D2Dir = game_;
    change(settings);
    auto request = UpdateRequestFor(settings, options);
    // This is a non-fatal check because a function that returns a value cannot use ASSERT. After a
    // failure the caller gets an empty request, and the test goes on with further mismatches
    // instead of reading a missing value.
    EXPECT_TRUE(request) << request.error().message();
    return request.value_or(UpdateRequest{});
  }

  // dir_ has to be declared before game_, whose initializer reads its path.
  TempDir dir_;
  const std::string game_ = JoinPath({dir_.path(), "game"});
};

// Each row leaves out one more source than the rows before it, or fills it with blanks. A blank
// source counts as absent, so an environment of "   " falls through to the settings, and blank
// settings fall through to kDefaultManifestURL. The third row holds the trimming to multi-byte
// UTF-8 blanks too. The last row shows that the text is not checked to be an address at this
// stage.
TEST_F(UpdateRequestForTest, TakesTheOptionThenTheTrimmedVariableThenTheSettingsThenTheBuiltIn) {
  struct Case {
    std::vector<std::string> option;
    // No value means that the variable is unset, which is a separate case from one that is set to
    // blanks.
    std::optional<std::string> env;
    std::string setting;
    std::string want;
  } cases[] = {
      {{" https://opt/m.json "}, "https://env/m.json", "https://cfg/m.json", "https://opt/m.json"},
      {{}, "  https://env/m.json \t", "https://cfg/m.json", "https://env/m.json"},
      {{}, "\xC2\xA0https://env/m.json\xE3\x80\x80", "", "https://env/m.json"},
      {{}, "   ", " https://cfg/m.json\n", "https://cfg/m.json"},
      {{}, std::nullopt, "https://cfg/m.json", "https://cfg/m.json"},
      {{}, "   ", "", kDefaultManifestURL},
      {{}, std::nullopt, " \t ", kDefaultManifestURL},
      {{}, "not a url", "", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " / " + c.setting);
    // The variable has to be set before RequestWith is called and stay set until it returns, so
    // this object lives for one round of the loop.
    ScopedEnv env("TQ_MANIFEST_URL", c.env);
    const UpdateRequest request =
        RequestWith([&](Config& cfg) { cfg.ManifestURL = c.setting; }, {.manifestURLs = c.option});
    EXPECT_EQ(request.manifest.urls, std::vector<std::string>{c.want});
  }
  // The variable names one address, blanks and all, as the settings do; options name
  // several, tried in turn.
  ScopedEnv two("TQ_MANIFEST_URL", "https://a/m.json https://b/m.json");
  EXPECT_EQ(RequestWith([](Config&) {}).manifest.urls,
            std::vector<std::string>{"https://a/m.json https://b/m.json"});
  // The order of the option's list is kept, since a run tries the addresses in that order.
  const std::vector<std::string> both = {"https://a/m.json", "https://b/m.json"};
  EXPECT_EQ(RequestWith([](Config&) {}, {.manifestURLs = both}).manifest.urls, both);
}

TEST(SplitAddresses, TakesTheAddressesBetweenBlanks) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SplitAddresses("https://a/m.json"), List{"https://a/m.json"});
  // The outer parentheses keep the comma inside the braces from being read as one that separates
  // the macro's arguments.
  EXPECT_EQ(SplitAddresses(" https://a/m.json \t https://b/m.json\n"),
            (List{"https://a/m.json", "https://b/m.json"}));
  EXPECT_EQ(SplitAddresses(""), List{""});
}

TEST_F(UpdateRequestForTest, TakesTheChannelAndTheFilesAtOnceFromTheOptionElseTheSettings) {
  // Settings from 1 to 16 are taken as they are. Those outside, here 0, 17 and -3, give
  // kDefaultParallelDownloads and are not an error.
  const std::pair<int64_t, int> parallel[] = {
      {0, kDefaultParallelDownloads}, {1, 1}, {8, 8}, {16, 16}, {17, kDefaultParallelDownloads},
      {-3, kDefaultParallelDownloads}};
  for (const auto& [setting, want] : parallel) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(RequestWith([&](Config& c) { c.ParallelDownloads = setting; }).parallel, want);
    // The option beats the setting in each row, whether that setting is in range, like 8, or out
    // of it, like 17.
    EXPECT_EQ(
        RequestWith([&](Config& c) { c.ParallelDownloads = setting; }, {.parallel = 2}).parallel,
        2);
  }
  // A file without the setting is written as before.
  EXPECT_EQ(ToJson(DefaultConfig()).find("parallelDownloads"), std::string::npos);

  EXPECT_EQ(RequestWith([](Config&) {}).manifest.channel, "live");
  // Blanks around the channel are cut in the settings here and in the option below. A channel left
  // as " staging " would match no manifest's channel.
  EXPECT_EQ(RequestWith([](Config& c) { c.Channel = " staging "; }).manifest.channel, "staging");
  EXPECT_EQ(
      RequestWith([](Config& c) { c.Channel = "staging"; }, {.channel = " beta "}).manifest.channel,
      "beta");
}

// Nothing but the presence of keys turns the signature check on: there is no separate switch in
// the settings or the options. A key list that is given but empty has the same result as none.
TEST_F(UpdateRequestForTest, IsSignedExactlyWhenThereAreReleaseKeys) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  const UpdateRequest given = RequestWith([](Config&) {}, {.releaseKeys = std::vector{key}});
  EXPECT_EQ(given.manifest.signing, Signing::Signed);
  EXPECT_EQ(given.manifest.releaseKeys, std::vector{key});
  // The build names none, so the launcher checks nothing; nor when none are given.
  EXPECT_EQ(RequestWith([](Config&) {}).manifest.signing, Signing::Unsigned);
  EXPECT_EQ(RequestWith([](Config&) {}, {.releaseKeys = std::vector<PublicKey>{}}).manifest.signing,
            Signing::Unsigned);
  // The mod lives in a fixed subfolder of the game folder, and the later tests rely on this path
  // to find the state file and the installed file.
  EXPECT_EQ(RequestWith([](Config&) {}).modDir, JoinPath({game_, "TarnquillD2"}));

  Config elsewhere = DefaultConfig();
  // The temporary folder itself is the parent of the game folder, so it exists but holds no game.
  // The refusal comes from UpdateRequestFor, before there is a request to run.
  elsewhere.D2Dir = dir_.path();
  auto refused = UpdateRequestFor(elsewhere);
  // This check has to be fatal, because the next line reads the error, which exists only when the
  // request was refused.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Select a valid Diablo II: LoD (1.14d) folder first.");
}

// The path serves twice: as the file's name in the manifest and as the tail of its address. A
// request for it therefore shows up as "/files/data/patch.mpq".
const std::string kFile = "data/patch.mpq";
const std::string kContent = "patched content";

// `state` as a run that brought the one-file release of `channel` in line leaves it.
ModState InLine(ModState state, std::string channel = "live") {
  // The recorded digest is that of kContent, so a state compares equal only if the run recorded
  // the file with the contents that the server gave out.
  state.Installed = {{kFile, Digest(kContent)}};
  state.InstalledChannel = std::move(channel);
  return state;
}
// A signed release needs an expiry time that has not passed. This one lies far ahead, so that a
// test meant to fail for another reason does not fail for this one.
constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// The signature covers the exact bytes of the text, its last newline included. Sign what the
// server sends, not a manifest that was formatted again. The line made here names no key, so a
// launcher has to try its trusted keys on it.
std::string SignWith(const PrivateKey& key, const std::string& text) {
  return FormatSignature(SignMessage(key, {text.data(), text.size()}).value());
}

// A signature line that names its key, as tqctl sign writes it.
std::string SignNamed(const PrivateKey& key, const std::string& text) {
  // The id is computed from the public half of the signing key, so a launcher that trusts that key
  // can pick it out among several lines.
  return SignWith(key, text) + " key:" + KeyId(key.publicKey);
}

// A release of one file, with or without a signature beside its manifest.
class SignedReleaseServer : public test::RouteServer {
 public:
  /// A manifest of one file at `path`, served with the file; no signature yet.
  std::string Manifest(int64_t serial, const std::string& expires,
                       const std::string& path = "/manifest.json", std::string channel = "") {
    // The type has to be qualified here, because inside this class the plain name means the
    // method.
    tq::Manifest m;
    // The version follows from the serial: serial 3 gives "3.3" and serial 50 gives "3.50". The
    // expected messages and states in the tests depend on this.
    m.Version = "3." + std::to_string(serial);
    m.News = {{"2026-12-01", "Release " + m.Version, "Notes"}};
    m.Serial = serial;
    m.Expires = expires;
    m.Channel = std::move(channel);
    // Digest and size are taken from the real content, so the file passes its checks unless a test
    // routes something else at its address afterwards.
    m.Files = {
        {kFile, Url("/files/" + kFile), Digest(kContent), static_cast<int64_t>(kContent.size())}};
    // The same string is served and returned, so a signature made from the return value fits the
    // served bytes.
    const std::string text = ToJson(m, JsonStyle::Indented) + "\n";
    // A second call for the same path replaces the manifest but leaves a signature routed earlier
    // in place. Some tests use this to pair a manifest with the wrong signature.
    Route(path, text);
    Route("/files/" + kFile, kContent);
    return text;
  }
};

class SignedUpdateTest : public ::testing::Test {
 protected:
  // The members are ready when this body runs, so the server already has an address to put into
  // the settings.
  SignedUpdateTest() {
    MakeGameFolder(game_);
    settings_.D2Dir = game_;
    settings_.ManifestURL = server_.Url("/manifest.json");
  }

  // An empty key list makes the run unsigned. Without a channel, the one in the settings decides,
  // and "live" if they name none.
  ActionResult Update(const std::vector<PublicKey>& keys,
                      std::optional<std::string> channel = std::nullopt) {
    CancelContext stop;
    return RunUpdate(stop, client_, settings_, nullptr,
                     {.manifestURLs = {}, .releaseKeys = keys, .channel = channel});
  }
  std::string StatePath() const { return JoinPath({mod_, "launcher-state.json"}); }
  void SetInstalledSerial(int64_t serial) {
    // A failed ASSERT leaves this helper only, not the test that called it. The version "old" lets
    // a test see whether a later run rewrote the record.
    ASSERT_TRUE(SaveModState(mod_, ModState{serial, "old", {}}));
  }
  // This looks for the file's presence and not its contents, which is enough where the test starts
  // from a mod folder without it.
  bool Installed() const { return fs::Exists(JoinPath({mod_, "data", "patch.mpq"})); }

  TempDir dir_;
  // The paths build on each other, dir_ to game_ to mod_, and keys_ reads releaseKey_, so the
  // order of these declarations matters.
  const std::string game_ = JoinPath({dir_.path(), "game"});
  const std::string mod_ = JoinPath({game_, "TarnquillD2"});
  Config settings_;
  SignedReleaseServer server_;
  std::shared_ptr<HttpClient> client_ =
      NewHttpClient({.timeout = std::chrono::seconds(30), .caFile = {}});
  // This key pair is fixed, so expected messages can spell out its id, b18b86ce1389e46d.
  const PrivateKey releaseKey_ = ParsePrivateKey(kTestPrivateKey).value();
  // This key is made anew for each test, so its id cannot appear in an expected message. It stands
  // for a signer that the launcher does not trust, except where a test adds it to the trusted
  // keys.
  const PrivateKey otherKey_ = GeneratePrivateKey().value();
  const std::vector<PublicKey> keys_ = {releaseKey_.publicKey};
};

TEST_F(SignedUpdateTest, InstallsAGoodReleaseAndRemembersIt) {
  const std::string manifest = server_.Manifest(3, kFuture);
  // The newline after the signature belongs to the signature file and not to the signed text, and
  // it must be accepted.
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, manifest) + "\n");
  const ActionResult r = Update(keys_);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "Updated 1 file(s) to v3.3.");
  EXPECT_EQ(ReadWhole(JoinPath({mod_, "data", "patch.mpq"})), kContent);
  // The comparison includes the order: the file is requested after both the manifest and its
  // signature.
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/manifest.json", "/manifest.json.sig", "/files/" + kFile}));
  auto state = LoadModState(mod_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, InLine(ModState{3, "3.3", {{"2026-12-01", "Release 3.3", "Notes"}}}));
}

// What a player reads when no release key made a signature that names no key.
const std::string kNoReleaseKeyMatches =
    "manifest signature does not match any release key (if the release's key changed, get "
    "the newest launcher from " +
    std::string(kWebsiteURL) + ")";

TEST_F(SignedUpdateTest, RefusesEveryBadReleaseBeforeAnyFileIsFetched) {
  struct Case {
    const char* name;
    // Zero means that the case starts without a state file. A positive serial is saved before the
    // run.
    int64_t installedSerial = 0;
    std::vector<PublicKey> keys;  // Empty: the release key alone.
    // Called on a server that was just cleared, so a case has to route whatever it wants found.
    std::function<void(SignedReleaseServer&)> publish;
    // An ending of "..." asks for a match of the beginning only. Anything else must match in full.
    std::string error;
    // A missing file may be one that its host is moving into place: looked for twice.
    int looks = 1;
  };
  const std::string sigUrl = server_.Url("/manifest.json.sig");
  const Case cases[] = {
      {"one flipped byte of the manifest",
       0,
       {},
       [&](SignedReleaseServer& s) {
         std::string m = s.Manifest(3, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
         // The first "3.3" in the text becomes "4.3". The manifest keeps its length and its form,
         // so the signature is the one thing that can tell it was changed.
         m[m.find("3.3")] = '4';
         s.Route("/manifest.json", m);
       },
       kNoReleaseKeyMatches},
      {"one flipped byte of a manifest whose signature names its key",
       0,
       {},
       [&](SignedReleaseServer& s) {
         std::string m = s.Manifest(3, kFuture);
         // The line of the unknown key comes first and does not decide the result. The error names
         // the release key, whose line was found and did not fit the changed text.
         s.Route("/manifest.json.sig", SignNamed(otherKey_, m) + "\n" + SignNamed(releaseKey_, m));
         m[m.find("3.3")] = '4';
         s.Route("/manifest.json", m);
       },
       "manifest does not match its signature by release key b18b86ce1389e46d"},
      {"signatures by keys this launcher does not know",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         // One line names an unknown key and the other names none and fits no trusted key.
         // Together they give the advice to get a newer launcher, not the message for unnamed
         // signatures alone.
         s.Route("/manifest.json.sig", SignNamed(otherKey_, m) + "\n" + SignWith(otherKey_, m));
       },
       "the release is signed with a key this launcher does not know; get the newest launcher "
       "from " +
           std::string(kWebsiteURL)},
      {"a trusted key's id on another key's signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         // The id merely selects the key to check with. The signature still has to verify under
         // that key, so a borrowed id does not help.
         s.Route("/manifest.json.sig", SignWith(otherKey_, m) + " key:b18b86ce1389e46d");
       },
       "manifest does not match its signature by release key b18b86ce1389e46d"},
      {"nine signatures",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         std::string nine;
         // Each of the nine lines is a good signature by the release key, so it is their number
         // that gets the file refused.
         for (int i = 0; i < 9; ++i) nine += SignNamed(releaseKey_, m) + "\n";
         s.Route("/manifest.json.sig", nine);
       },
       "invalid manifest signature: signature file holds more than 8 signatures"},
      {"no signature",
       0,
       {},
       [&](SignedReleaseServer& s) { s.Manifest(3, kFuture); },
       "manifest signature HTTP 404 from " + sigUrl,
       2},
      {"an empty signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         s.Manifest(3, kFuture);
         // An empty body is served with success here, which is a different case from the missing
         // file above and is asked for once.
         s.Route("/manifest.json.sig", "");
       },
       "invalid manifest signature: signature is empty"},
      {"an oversized signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         // The signature at the front is good. The 5000 blanks after it push the file over 4096
         // bytes, so the size decides before the contents can.
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m) + std::string(5000, ' '));
       },
       "manifest signature is larger than 4096 bytes"},
      {"a garbage signature",
       0,
       {},
       [&](SignedReleaseServer& s) {
         s.Manifest(3, kFuture);
         // This stands for a host that answers with an error page and a success status. The text
         // is refused for its form.
         s.Route("/manifest.json.sig", "<html>Not Found</html>");
       },
       "invalid manifest signature: line 1: signature does not start with \"ecdsa-p256-sig:\""},
      {"a signature by another key",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture);
         s.Route("/manifest.json.sig", SignWith(otherKey_, m));
       },
       kNoReleaseKeyMatches},
      {"a release of another channel",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, kFuture, "/manifest.json", "staging");
         // The signature is good, so what refuses this release is the channel named inside the
         // signed manifest.
         s.Route("/manifest.json.sig", SignNamed(releaseKey_, m));
       },
       "manifest is for the \"staging\" channel, and this launcher follows the \"live\" channel"},
      {"the signature of another release",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // Serial 2 is published just to get its signed text. The call two lines below puts serial
         // 3 at the same path, so the signature left beside it belongs to the older text.
         const std::string older = s.Manifest(2, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, older));
         s.Manifest(3, kFuture);
       },
       kNoReleaseKeyMatches},
      {"an expired release",
       0,
       {},
       [&](SignedReleaseServer& s) {
         const std::string m = s.Manifest(3, "2020-01-01T00:00:00Z");
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "manifest expired at 2020-01-01T00:00:00Z"},
      {"an older release",
       5,
       {},
       [&](SignedReleaseServer& s) {
         // Serial 4 is below the installed 5 and is refused although the signature and the expiry
         // time are good. An equal serial passes, as the key rotation test shows.
         const std::string m = s.Manifest(4, kFuture);
         s.Route("/manifest.json.sig", SignWith(releaseKey_, m));
       },
       "manifest serial 4 is older than the installed serial 5"},
      {"a signed manifest without serial",
       0,
       {},
       [&](SignedReleaseServer& s) {
         // Serial 0 counts as no serial. Without one a signed release could not be ordered against
         // the installed one, so it is refused.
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
         // This call is for the file's route; the manifest it serves is replaced on the next line.
         s.Manifest(3, kFuture);
         s.Route("/manifest.json", "not json");
         // The signature fits the bytes "not json", so the check of the signature passes and the
         // error comes from parsing.
         s.Route("/manifest.json.sig", SignWith(releaseKey_, "not json"));
       },
       "invalid manifest JSON: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes the state and the files of the case before, so that one case's serial cannot
    // decide the next.
    std::filesystem::remove_all(mod_);
    if (c.installedSerial > 0) SetInstalledSerial(c.installedSerial);
    // Read after the serial is saved and before the run, so the comparison at the end shows
    // whether the refused run changed the state.
    const std::string stateBefore = ReadWhole(StatePath());
    // This drops the last case's routes and its recorded requests. It has to come before publish,
    // which adds the new routes.
    server_.Clear();
    c.publish(server_);

    const ActionResult r = Update(c.keys.empty() ? keys_ : c.keys);
    EXPECT_FALSE(r.OK);
    if (c.error.ends_with("..."))
      EXPECT_TRUE(r.Error.starts_with(c.error.substr(0, c.error.size() - 3))) << r.Error;
    else
      EXPECT_EQ(r.Error, c.error);
    // A refused release does not even report its version, although an expired or older one has a
    // manifest that reads well. A release that was accepted and then failed on a file does report
    // it.
    EXPECT_EQ(r.Version, "");
    std::vector<std::string> asked;
    // One look is the manifest and its signature, so two looks give four requests. No file may
    // appear among them.
    for (int i = 0; i < c.looks; ++i)
      asked.insert(asked.end(), {"/manifest.json", "/manifest.json.sig"});
    EXPECT_EQ(server_.Requested(), asked);
    EXPECT_FALSE(Installed());
    EXPECT_EQ(ReadWhole(StatePath()), stateBefore);
  }
}

TEST_F(SignedUpdateTest, OldAndNewKeyLaunchersAcceptTheSameReleaseDuringARotation) {
  const PrivateKey& oldKey = releaseKey_;
  const PrivateKey& newKey = otherKey_;
  const struct {
    const char* name;
    std::vector<PublicKey> trusted;
  } launchers[] = {
      {"a launcher of the old key", {oldKey.publicKey}},
      {"a launcher of both keys", {newKey.publicKey, oldKey.publicKey}},
      {"a launcher of the new key", {newKey.publicKey}},
  };
  // The rotation's release: one line per key, each naming its key. Its serial equals
  // the one installed, which is fine.
  const std::string m = server_.Manifest(7, kFuture);
  // Each launcher needs one line by a key it trusts, and the line of the other key must not get in
  // its way.
  server_.Route("/manifest.json.sig", SignNamed(oldKey, m) + "\n" + SignNamed(newKey, m) + "\n");
  for (const auto& launcher : launchers) {
    SCOPED_TRACE(launcher.name);
    std::filesystem::remove_all(mod_);
    // The folder was just removed, so this leaves a state with serial 7 and no files. The run then
    // has something to install at an equal serial.
    SetInstalledSerial(7);
    const ActionResult r = Update(launcher.trusted);
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_TRUE(Installed());
    EXPECT_EQ(LoadModState(mod_).value().Serial, 7);
  }
  // A signature of the first releases names no key: every trusted key is tried with it.
  server_.Route("/manifest.json.sig", SignWith(newKey, m));
  for (const auto& launcher : launchers) {
    SCOPED_TRACE(std::string(launcher.name) + ", a signature naming no key");
    std::filesystem::remove_all(mod_);
    const ActionResult r = Update(launcher.trusted);
    // The trusted list starts with the new key for the second and the third launcher, so those two
    // must accept. The launcher of the old key alone must refuse.
    EXPECT_EQ(r.OK, launcher.trusted.front() == newKey.publicKey) << r.Error;
  }
}

TEST_F(SignedUpdateTest, ALauncherTakesOnlyItsOwnChannelAndKeepsASerialForEach) {
  const std::string staging = "staging";
  // The release key signs each of these, so channel and serial are what decides between them.
  auto publish = [&](int64_t serial, const std::string& channel) {
    const std::string m = server_.Manifest(serial, kFuture, "/manifest.json", channel);
    server_.Route("/manifest.json.sig", SignNamed(releaseKey_, m));
  };
  // A state file of the first releases: its one serial is the live channel's.
  Write(StatePath(), R"({"serial": 3, "version": "3.3", "news": null})");
  publish(50, staging);
  EXPECT_EQ(
      Update(keys_).Error,
      "manifest is for the \"staging\" channel, and this launcher follows the \"live\" channel");
  EXPECT_FALSE(Installed());
  ASSERT_TRUE(Update(keys_, staging).OK);
  // Serial stays at the live channel's 3, while staging's 50 goes into the list of channels.
  // Version, news and files describe the release that is installed now, whatever its channel.
  EXPECT_EQ(LoadModState(mod_).value(),
            InLine(ModState{3, "3.50", {{"2026-12-01", "Release 3.50", "Notes"}}, {{staging, 50}}},
                   staging));

  // The live channel's serial was not raised by staging's: a live release above 3 passes.
  publish(4, "live");
  EXPECT_EQ(
      Update(keys_, staging).Error,
      "manifest is for the \"live\" channel, and this launcher follows the \"staging\" channel");
  ASSERT_TRUE(Update(keys_).OK);
  EXPECT_EQ(LoadModState(mod_).value().Serial, 4);
  // Serial 49 is above the live channel's 4 but below staging's 50. It is refused, so the
  // comparison uses the serial of the channel being followed.
  publish(49, staging);
  EXPECT_EQ(Update(keys_, staging).Error,
            "manifest serial 49 is older than the installed serial 50");

  // The settings name the channel as well; a manifest that names none is live.
  settings_.Channel = " staging ";
  EXPECT_EQ(Update(keys_).Error, "manifest serial 49 is older than the installed serial 50");
  // No channel in the manifest and none in the settings both mean live, and 5 is above the live
  // channel's 4.
  publish(5, "");
  settings_.Channel = "";
  EXPECT_TRUE(Update(keys_).OK);
  // Staging's serial outlives a live update, so going back to staging later still refuses anything
  // below 50.
  EXPECT_EQ(LoadModState(mod_).value().Channels, (std::vector<ChannelSerial>{{staging, 50}}));
}

TEST_F(SignedUpdateTest, TheSignatureKeepsTheManifestAddresssQuery) {
  const std::string m = server_.Manifest(3, kFuture, "/manifest.json?cb=2");
  server_.Route("/manifest.json.sig?cb=2", SignNamed(releaseKey_, m));
  // The suffix ".sig" goes on the path, before the "?", and the fragment "#release" is not sent.
  // Put at the end of the whole address, the suffix would land in the query or the fragment.
  settings_.ManifestURL = server_.Url("/manifest.json?cb=2#release");
  const ActionResult r = Update(keys_);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/manifest.json?cb=2", "/manifest.json.sig?cb=2",
                                      "/files/" + kFile}));
}

TEST_F(SignedUpdateTest, RecordsTheSerialBeforeAnyFileSoAFailedRunStillKeepsOlderReleasesOut) {
  const std::string newer = server_.Manifest(9, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, newer));
  // Routed after Manifest, which serves the good file at the same address. Manifest and signature
  // pass, and the run fails at the download.
  server_.Route("/files/" + kFile, "tampered");  // Fails its digest.
  const ActionResult failed = Update(keys_);
  ASSERT_FALSE(failed.OK);
  // The version is known here because the release was accepted before its file failed.
  EXPECT_EQ(failed.Version, "3.9");
  auto state = LoadModState(mod_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (ModState{9, "", {}}));  // The serial, but no release installed.

  // This call also puts the good file back, so the serial is the one thing left to refuse the
  // older release.
  const std::string older = server_.Manifest(8, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, older));
  EXPECT_EQ(Update(keys_).Error, "manifest serial 8 is older than the installed serial 9");
}

TEST_F(SignedUpdateTest, ABrokenStateFileStopsTheRunBeforeAnyRequest) {
  // The JSON is cut off, so the accepted serial cannot be known. A signed run must stop then and
  // not treat it as zero, which would let an older release in.
  Write(StatePath(), "{\"serial\": 12");
  const std::string m = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));
  const ActionResult r = Update(keys_);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("mod folder state " + StatePath() + " is unreadable")) << r.Error;
  // Each address is held to the serial accepted before, so nothing is asked without it.
  EXPECT_EQ(server_.Requested(), std::vector<std::string>{});
  // The broken file is left as it was, not replaced with a fresh state.
  EXPECT_EQ(ReadWhole(StatePath()), "{\"serial\": 12");
}

TEST_F(SignedUpdateTest, TheStateIsReadAndWrittenOnlyUnderTheUpdateLock) {
  SetInstalledSerial(2);
  const std::string before = ReadWhole(StatePath());
  const std::string m = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));
  // The lock is held until the test ends, so the run below meets it. The wait of zero is for this
  // call alone.
  auto held = LockModFolder(mod_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  const ActionResult r = Update(keys_);
  EXPECT_TRUE(r.Error.starts_with("another update of ")) << r.Error;
  // The release on offer is a good one, so an unchanged state comes from the lock and not from a
  // refusal.
  EXPECT_EQ(ReadWhole(StatePath()), before);
  EXPECT_FALSE(Installed());
}

TEST_F(SignedUpdateTest, NoAddressOverrideSkipsTheCheck) {
  const std::string m = server_.Manifest(3, kFuture, "/elsewhere.json");
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, m));  // The wrong place.
  settings_.ManifestURL = "";
  // The address in the variable replaces the one in the settings, but the keys still apply.
  ScopedEnv env(std::string(kManifestURLVariable), server_.Url("/elsewhere.json"));
  const ActionResult r = Update(keys_);
  // The signature is looked for beside the address in use. The good signature at the usual path is
  // not a substitute.
  EXPECT_EQ(r.Error, "manifest signature HTTP 404 from " + server_.Url("/elsewhere.json.sig"));
  EXPECT_FALSE(Installed());
}

TEST_F(SignedUpdateTest, SeveralManifestAddressesAreTriedInTurnEachCheckedTheSameWay) {
  // The forged release has serial 4 against the good one's 3, so a higher serial must not win when
  // the signature does not fit.
  const std::string forged = server_.Manifest(4, kFuture, "/forged.json");
  server_.Route("/forged.json.sig", SignWith(otherKey_, forged));
  const std::string good = server_.Manifest(3, kFuture);
  server_.Route("/manifest.json.sig", SignWith(releaseKey_, good));
  // Nothing is routed at the first address, so it answers 404.
  const std::vector<std::string> urls = {server_.Url("/down.json"), server_.Url("/forged.json"),
                                         server_.Url("/manifest.json")};
  CancelContext stop;
  ActionResult r =
      RunUpdate(stop, client_, settings_, nullptr, {.manifestURLs = urls, .releaseKeys = keys_});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Version, "3.3");
  // Each address's manifest and signature are asked for together, the addresses in turn
  // (whether the signature of the address that failed went out before it was called off
  // is a matter of timing); the missing one is looked for twice, since its host may be
  // moving it into place.
  std::vector<std::string> requested = server_.Requested();
  std::erase(requested, "/down.json.sig");
  EXPECT_EQ(requested, (std::vector<std::string>{"/down.json", "/down.json", "/forged.json",
                                                 "/forged.json.sig", "/manifest.json",
                                                 "/manifest.json.sig", "/files/" + kFile}));

  // When none passes, the run fails with each address's reason.
  r = RunUpdate(stop, client_, settings_, nullptr,
                {.manifestURLs = {urls[0], urls[1]}, .releaseKeys = keys_});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "no manifest address gave a release this launcher takes: " + urls[0] +
                         ": manifest HTTP 404 from " + urls[0] + "; " + urls[1] + ": " +
                         kNoReleaseKeyMatches);
}

// A mod team with two hosts, each serving the signed manifest: the release's own host
// first, then its mirror.
class TwoHostsTest : public SignedUpdateTest {
 protected:
  // The path is the same on both hosts, so the address that a run reports differs by host alone.
  void Publish(SignedReleaseServer& host, int64_t serial) {
    const std::string m = host.Manifest(serial, kFuture);
    host.Route("/manifest.json.sig", SignWith(releaseKey_, m));
  }
  UpdateRequest Request() {
    auto request = UpdateRequestFor(settings_, {.manifestURLs = {a_, b_}, .releaseKeys = keys_});
    EXPECT_TRUE(request) << request.error().message();
    return request.value_or(UpdateRequest{});
  }
  UpdateOutcome Run() {
    CancelContext stop;
    // UpdateRun is called directly, not through RunUpdate, because these tests read the outcome's
    // hosts, which tell where the manifest came from and which addresses were passed over.
    return UpdateRun(stop, client_, Request(), nullptr);
  }

  // A second server with its own address. It has to be declared before b_, which is built from it.
  SignedReleaseServer mirror_;
  const std::string a_ = server_.Url("/manifest.json");
  const std::string b_ = mirror_.Url("/manifest.json");
};

TEST_F(TwoHostsTest, AStaleFirstAddressNeitherStopsTheUpdateNorTakesThePlayerBack) {
  // The first host is down while the second serves serial 5, which the player accepts.
  Publish(mirror_, 5);
  // server_ has no routes yet and answers 404, and the run must still succeed from the mirror.
  ASSERT_TRUE(Run().status);
  EXPECT_EQ(LoadModState(mod_).value().Serial, 5);

  // The first comes back with its older release, validly signed: it is passed over.
  Publish(server_, 4);
  const UpdateOutcome back = Run();
  ASSERT_TRUE(back.status) << back.status.error().message();
  EXPECT_EQ(back.version, "3.5");
  EXPECT_EQ(back.hosts.manifestFrom, b_);
  const std::vector<PassedOver> olderThanAccepted = {
      {a_, "manifest serial 4 is older than the installed serial 5"}};
  // The address is listed with its reason, so a player who gets the update can still be told that
  // the first host is behind.
  EXPECT_EQ(back.hosts.manifestsPassedOver, olderThanAccepted);
  EXPECT_EQ(HostLines(back.hosts),
            (std::vector<std::string>{"manifest from " + b_, "manifest at " + a_ +
                                                                 " passed over: manifest serial 4 "
                                                                 "is older than the installed "
                                                                 "serial 5"}));
  // The window's announcement at start looks the same way.
  CancelContext ctx;
  // This asks for the manifest alone. It has to pick the same release as a run, or the window
  // would announce one that the run does not install.
  auto announced = FetchReleaseManifest(ctx, client_, Request());
  ASSERT_TRUE(announced) << announced.error().message();
  EXPECT_EQ(announced->Version, "3.5");

  // With the second down as well, the run fails with each address's reason, and the
  // player keeps serial 5.
  mirror_.Clear();
  const UpdateOutcome none = Run();
  ASSERT_FALSE(none.status);
  // The reasons come in the order of the addresses: the first host still serves serial 4, and the
  // cleared mirror answers 404.
  EXPECT_EQ(none.status.error().message(),
            "no manifest address gave a release this launcher takes: " + a_ +
                ": manifest serial 4 is older than the installed serial 5; " + b_ +
                ": manifest HTTP 404 from " + b_);
  EXPECT_EQ(LoadModState(mod_).value().Serial, 5);
}

TEST_F(TwoHostsTest, AFreshInstallTakesTheHighestSerialWhicheverHostServesIt) {
  const struct {
    int64_t first, second;
    // from and passedOver are whole addresses, a_ or b_, and reason is the text recorded for the
    // one passed over.
    std::string version, from, passedOver, reason;
  } cases[] = {
      {4, 5, "3.5", b_, a_, "its serial 4 (v3.4) is older than serial 5 (v3.5) from " + b_},
      {6, 5, "3.6", a_, b_, "its serial 5 (v3.5) is older than serial 6 (v3.6) from " + a_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Without a state there is no accepted serial, so both releases are valid by themselves. The
    // higher one is found by comparing the hosts with each other.
    std::filesystem::remove_all(mod_);
    Publish(server_, c.first);
    Publish(mirror_, c.second);
    const UpdateOutcome outcome = Run();
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(outcome.version, c.version);
    EXPECT_EQ(outcome.hosts.manifestFrom, c.from);
    EXPECT_EQ(outcome.hosts.manifestsPassedOver,
              (std::vector<PassedOver>{{c.passedOver, c.reason}}));
  }
}

TEST_F(TwoHostsTest, AStaleSignatureOnTheFirstHostIsNamedBesideTheOlderReleaseTaken) {
  // The first host holds the new manifest with the previous release's signature (an
  // upload forgotten); the second still the previous release, validly signed.
  const std::string previous = server_.Manifest(4, kFuture);
  // Signed before the next call replaces serial 4 on the first host, because the signature has to
  // belong to the older text.
  const std::string previousSignature = SignWith(releaseKey_, previous);
  server_.Manifest(5, kFuture);
  server_.Route("/manifest.json.sig", previousSignature);
  Publish(mirror_, 4);
  const UpdateOutcome outcome = Run();
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.version, "3.4");
  // Serial 5 cannot be taken without a fitting signature, so the run settles for serial 4. The
  // reason tells that the newer manifest was refused and not overlooked.
  EXPECT_EQ(outcome.hosts.manifestsPassedOver,
            (std::vector<PassedOver>{{a_, kNoReleaseKeyMatches}}));
  EXPECT_EQ(HostLines(outcome.hosts).back(),
            "manifest at " + a_ + " passed over: " + kNoReleaseKeyMatches);
}

TEST_F(SignedUpdateTest, WithoutKeysNothingIsCheckedAndOnlyTheInstalledReleaseIsKept) {
  // Serial 0 and no expiry time would each get a signed release refused. Without keys neither is
  // asked for.
  server_.Manifest(0, "");
  const ActionResult r = Update({});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(Installed());
  EXPECT_EQ(server_.Requested(), (std::vector<std::string>{"/manifest.json", "/files/" + kFile}));
  EXPECT_EQ(LoadModState(mod_).value(),
            InLine(ModState{0, "3.0", {{"2026-12-01", "Release 3.0", "Notes"}}}));

  // A serial accepted before stays; a state file that does not read is left alone.
  SetInstalledSerial(5);
  // The release has serial 0 and the state has 5, and an unsigned run goes ahead all the same. It
  // updates the version but keeps the 5, so a later signed run still holds releases to it.
  ASSERT_TRUE(Update({}).OK);
  EXPECT_EQ(LoadModState(mod_).value().Serial, 5);
  EXPECT_EQ(LoadModState(mod_).value().Version, "3.0");
  Write(StatePath(), "{\"serial\": 12");
  // A broken state stops a signed run but not this one, since there is no serial to hold the
  // release to.
  EXPECT_TRUE(Update({}).OK);
  EXPECT_EQ(ReadWhole(StatePath()), "{\"serial\": 12");
}

// The launcher's own update as part of a run: what a release must be for the running
// program to be replaced, and what the player reads otherwise.
class SelfUpdateTest : public SignedUpdateTest {
 protected:
  // A version high enough to count as newer than the launcher under test.
  static constexpr const char* kNewer = "99999.0";
  inline static const std::string kNewProgram = "the new launcher";

  // A launcher file has to exist before a run, so that a test can tell whether it was replaced or
  // left alone.
  SelfUpdateTest() { WriteTestFile(program_, "the running launcher"); }

  /// The one-file release, offering a launcher of `version` for this platform; signed
  /// with the release key when `serial` is above 0.
  void Publish(const std::string& version, int64_t serial = 3) {
    tq::Manifest m;
    m.Version = "3.3";
    m.Serial = serial;
    m.Expires = serial > 0 ? kFuture : "";
    m.Files = {{kFile, server_.Url("/files/" + kFile), Digest(kContent), int64_t(kContent.size())}};
    // The offer is listed by platform, and its one file carries the base name of program_, so it
    // fits the program that the run is told to replace.
    m.Launcher = {version,
                  {{kLauncherPlatform,
                    {{BaseName(program_), server_.Url("/launcher/program"), Digest(kNewProgram),
                      int64_t(kNewProgram.size())}}}}};
    const std::string text = ToJson(m, JsonStyle::Indented) + "\n";
    server_.Route("/manifest.json", text);
    server_.Route("/manifest.json.sig", SignWith(releaseKey_, text));
    server_.Route("/files/" + kFile, kContent);
    server_.Route("/launcher/program", kNewProgram);
  }

  ActionResult UpdateSelf(const std::vector<PublicKey>& keys, std::string program = "") {
    // The list then holds the events of the latest run and not those of an earlier one in the same
    // test.
    events_.clear();
    CancelContext stop;
    return RunUpdate(
        stop, client_, settings_, [this](ProgressEvent e) { events_.push_back(std::move(e)); },
        {.releaseKeys = keys, .launcherProgram = program.empty() ? program_ : program});
  }

  const std::string program_ = JoinPath({dir_.path(), "Launcher", "tarnquill-test-launcher"});
  std::vector<ProgressEvent> events_;
};

TEST_F(SelfUpdateTest, ASignedReleaseBringsTheModFilesFirstThenReplacesTheLauncher) {
  Publish(kNewer);
  const ActionResult r = UpdateSelf(keys_);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "Updated 1 file(s) to v3.3. Launcher updated to v99999.0.");
  EXPECT_EQ(r.LauncherVersion, kNewer);
  EXPECT_EQ(r.LauncherNotice, "");
  EXPECT_NE(ToJson(r).find(R"("launcherVersion":"99999.0")"), std::string::npos) << ToJson(r);
  EXPECT_EQ(ReadWhole(program_), kNewProgram);
  EXPECT_TRUE(Installed());
  EXPECT_EQ(server_.Requested(),
            (std::vector<std::string>{"/manifest.json", "/manifest.json.sig", "/files/" + kFile,
                                      "/launcher/program"}));
  // The mod's release is ready before the launcher's files are looked at.
  std::vector<std::string> stages;
  // Downloading events are left out, which leaves the order of the checking and ready stages to
  // compare.
  for (const ProgressEvent& e : events_)
    if (e.Stage != "downloading") stages.push_back(e.Stage + " " + e.File);
  // A ready event names no file, so its entry ends with the blank that joins stage and file.
  EXPECT_EQ(stages, (std::vector<std::string>{"checking " + kFile, "ready ",
                                              "checking tarnquill-test-launcher", "ready "}));

  // Its files are current now: nothing more is fetched or installed.
  const ActionResult again = UpdateSelf(keys_);
  EXPECT_EQ(again.LauncherVersion, "");
  EXPECT_EQ(again.Message, "Up to date (v3.3).");
}

TEST_F(SelfUpdateTest, TellsOfANewerLauncherItMayNotInstallAndNeverGoesDown) {
  const std::string site = kWebsiteURL;
  struct Case {
    const char* name;
    // An offer is compared with the running launcher's version. An equal or lower one gives
    // neither a notice nor a download.
    std::string version;
    // Serial 0 also makes the run below go without release keys.
    int64_t serial;
    std::string program;  // Empty: the test's own.
    std::string notice;
  };
  std::vector<Case> cases = {
      {"no release key", kNewer, 0, "", "Launcher v99999.0 is available: get it from " + site},
      {"the version it is", kLauncherVersion, 3, "", ""},
      {"an older version", "0.0.1", 3, "", ""},
  };
  // The path of this case is a Posix one, so it is added on such systems only. Even a signed,
  // newer release must leave a packaged program to the package manager.
  if (NativePathStyle() == PathStyle::Posix)
    cases.push_back({"installed by the package manager", kNewer, 3,
                     "/usr/bin/tarnquill-test-launcher",
                     "Launcher v99999.0 is available: update its package with your system's "
                     "package manager, or get it from " +
                         site});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    Publish(c.version, c.serial);
    const ActionResult r = UpdateSelf(c.serial > 0 ? keys_ : std::vector<PublicKey>{}, c.program);
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.LauncherNotice, c.notice);
    EXPECT_EQ(r.LauncherVersion, "");
    const auto requested = server_.Requested();
    // The program must not even be fetched when it may not be installed.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/launcher/program"), 0);
  }
  EXPECT_EQ(ReadWhole(program_), "the running launcher");
}

TEST_F(SelfUpdateTest, AFailedModUpdateStillReplacesTheLauncherButARefusedReleaseNever) {
  Publish(kNewer);
  // The replacement has the same size as the real file, so it is the digest that fails and not the
  // length.
  server_.Route("/files/" + kFile, std::string(kContent.size(), 'x'));
  const ActionResult failed = UpdateSelf(keys_);
  EXPECT_FALSE(failed.OK);
  EXPECT_TRUE(failed.Error.starts_with("SHA-256 mismatch for " + kFile)) << failed.Error;
  // The release itself was accepted, so its launcher is installed although the mod's file failed
  // and the run is not OK.
  EXPECT_EQ(failed.LauncherVersion, kNewer);
  EXPECT_EQ(ReadWhole(program_), kNewProgram);

  // An older signed release served again (after a newer one was accepted) offers nothing.
  WriteTestFile(program_, "the running launcher");
  // Saved over the state of the first run. The release below has serial 3 and falls behind this 9.
  SetInstalledSerial(9);
  server_.Clear();
  Publish(kNewer, 3);
  const ActionResult refused = UpdateSelf(keys_);
  EXPECT_EQ(refused.Error, "manifest serial 3 is older than the installed serial 9");
  EXPECT_EQ(refused.LauncherVersion, "");
  EXPECT_EQ(ReadWhole(program_), "the running launcher");
}

}  // namespace
}  // namespace tq
