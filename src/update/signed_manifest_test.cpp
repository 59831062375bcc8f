/*
 * Exercises the signed-manifest code from two sides: its separate checks on fixed inputs, and
 * FetchSignedManifest end to end against a test server. The table tests call the freshness, serial
 * and URL functions directly, without a network. The fetch tests sign documents with a test
 * private key, serve document and signature as two routes, and then look at the error and at the
 * server's list of requests, which shows how far a fetch got and whether it looked twice. Fixed
 * times stand for the present, so the outcomes do not depend on the day the tests run.
 */
#include "update/signed_manifest.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "tests/support/release_keys.h"
#include "tests/support/route_server.h"
#include "update/fetch_manifest.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// 2027-01-01T12:00:00Z. The expiry bound is exclusive, so the table below has a release that
// expires at 12:00:01 pass and one that expires at exactly 12:00:00 refused.
const auto kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + 12h;

Manifest Release(int64_t serial, std::string expires) {
  Manifest m;
  m.Version = "2.0";
  m.Serial = serial;
  m.Expires = std::move(expires);
  return m;
}

TEST(ReleaseFreshness, NeedsASerialAndAnExpiryTimeAndRefusesStaleOrOlderReleases) {
  struct Case {
    Manifest manifest;
    const char* error;  // Empty: accepted.
  } cases[] = {
      {Release(5, "2027-01-01T12:00:01Z"), ""},
      {Release(6, "2030-01-01T00:00:00Z"), ""},
      // Far beyond 2262, where a count of nanoseconds since 1970 ends.
      {Release(6, "2300-01-01T00:00:00Z"), ""},
      {Release(6, "9999-12-31T23:59:59Z"), ""},
      {Release(4, "2030-01-01T00:00:00Z"),
       "manifest serial 4 is older than the installed serial 5"},
      {Release(6, "2027-01-01T12:00:00Z"), "manifest expired at 2027-01-01T12:00:00Z"},
      {Release(6, "2026-06-30T00:00:00Z"), "manifest expired at 2026-06-30T00:00:00Z"},
      {Release(0, "2030-01-01T00:00:00Z"), "signed manifest has no serial"},
      {Release(-2, "2030-01-01T00:00:00Z"), "signed manifest serial -2 is below 1"},
      {Release(6, ""), "signed manifest has no expiry time"},
      {Release(6, "2030-01-01"),
       "signed manifest expiry time \"2030-01-01\" is not of the form YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToJson(c.manifest));
    Status checked = CheckReleaseFreshness(c.manifest, kNow);
    // Serial 5 counts as installed: 5 passes as equal, 4 is refused. This check runs after
    // freshness has passed, so serials 0 and -2, which are also below 5, are reported by the
    // freshness check with its own messages.
    if (checked) checked = CheckReleaseSerial(c.manifest, 5);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_EQ(checked.error().kind(), ErrorKind::Refused);
    }
  }
  // Here the present lies beyond 2262 too, so both sides of the comparison do. An expiry a year
  // earlier must still read as past and one a year later as ahead, which holds because both are
  // counted in whole seconds.
  const auto later = std::chrono::sys_days(std::chrono::year(2831) / 1 / 1);
  EXPECT_FALSE(CheckReleaseFreshness(Release(6, "2830-01-01T00:00:00Z"), later));
  EXPECT_TRUE(CheckReleaseFreshness(Release(6, "2832-01-01T00:00:00Z"), later));
}

TEST(SignatureURL, AddsTheSuffixToThePathAndKeepsTheQuery) {
  const struct {
    const char* manifest;
    const char* signature;
  } cases[] = {
      {"https://h/m.json", "https://h/m.json.sig"},
      {"https://h/m.json?cb=2", "https://h/m.json.sig?cb=2"},
      {"https://h/m.json?cb=2#top", "https://h/m.json.sig?cb=2"},
      {"https://h/m.json#top?x", "https://h/m.json.sig"},
      {"https://h/a/m.json?next=/b/c.json", "https://h/a/m.json.sig?next=/b/c.json"},
      {"http://h:8080?x=1", "http://h:8080/.sig?x=1"},
      {"http://h", "http://h/.sig"},
      {"https://h/", "https://h/.sig"},
      {"https://u:p#q?r@h/m.json?a", "https://h/m.json.sig?a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(SignatureURL(c.manifest), c.signature);
  }
}

std::string Sign(const std::string& text) {
  return FormatSignature(
      SignMessage(ParsePrivateKey(kTestPrivateKey).value(), {text.data(), text.size()}).value());
}

TEST(FetchSignedManifest, ChecksTheWholeBodyWithinItsCapsBeforeDecoding) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  // The trust holds a span over `key`, not a copy, so `key` has to outlive it.
  const ReleaseTrust trust{.keys = {&key, 1}, .now = kNow};
  CancelContext ctx;
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  test::RouteServer server;

  // Only the first value counts, as for any manifest, but the signature covers it all.
  const std::string good =
      R"({"version":"2.0","serial":1,"expires":"2030-01-01T00:00:00Z"} trailing)";
  server.Route("/m.json", good);
  server.Route("/m.json.sig", Sign(good) + "\n");
  auto manifest = FetchSignedManifest(ctx, client, server.Url("/m.json"), trust);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Serial, 1);
  // Manifest first, then signature, once each. The server's list keeps growing, so this is checked
  // before the fetches below add to it.
  EXPECT_EQ(server.Requested(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));

  // The padding brings the body to kManifestLimit + 1 bytes, one too many. Its signature is
  // genuine, so the size alone is the reason for refusal.
  const std::string big = good + std::string(kManifestLimit - good.size() + 1, ' ');
  server.Route("/big.json", big);
  server.Route("/big.json.sig", Sign(big));
  auto tooBig = FetchSignedManifest(ctx, client, server.Url("/big.json"), trust);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "manifest is larger than 2097152 bytes");
  EXPECT_EQ(tooBig.error().kind(), ErrorKind::Refused);

  server.Route("/long-sig.json", good);
  // The newlines alone fill the 4096 bytes allowed, so the signature in front of them takes the
  // response over the limit whatever its own length.
  server.Route("/long-sig.json.sig", Sign(good) + std::string(kSignatureLimit, '\n'));
  auto longSig = FetchSignedManifest(ctx, client, server.Url("/long-sig.json"), trust);
  ASSERT_FALSE(longSig);
  EXPECT_EQ(longSig.error().message(), "manifest signature is larger than 4096 bytes");

  // A failed connection is not a 404, so there is no pause and no second look. The manifest
  // request passes on the client's error without a "manifest" prefix, unlike one for the
  // signature.
  auto noServer = FetchSignedManifest(ctx, client, "http://127.0.0.1:1/m.json", trust);
  ASSERT_FALSE(noServer);
  EXPECT_FALSE(noServer.error().message().starts_with("manifest")) << noServer.error().message();
  EXPECT_EQ(noServer.error().kind(), ErrorKind::Connect);

  // Signed or not, a document that names no version is no release.
  for (const std::string unnamed :
       {"null", R"({"serial":1,"expires":"2030-01-01T00:00:00Z"})",
        R"({"version":" ","serial":1,"expires":"2030-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(unnamed);
    server.Route("/unnamed.json", unnamed);
    server.Route("/unnamed.json.sig", Sign(unnamed));
    auto refused = FetchSignedManifest(ctx, client, server.Url("/unnamed.json"), trust);
    ASSERT_FALSE(refused);
    // "null" has no serial or expiry time either, yet the version is what gets reported, because
    // CheckManifestVersion runs before CheckReleaseFreshness.
    EXPECT_EQ(refused.error().message(), "invalid manifest: it names no version");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  }

  // The address still serves a well-signed manifest, but an empty key list is refused before
  // anything is requested.
  auto noKeys = FetchSignedManifest(ctx, client, server.Url("/m.json"), ReleaseTrust{});
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error().message(), "no release key to check the manifest with");
}

// A host that moves a new manifest or signature into place removes the old one first,
// so that either is missing for a moment: the pair is read once more after a pause.
TEST(FetchSignedManifest, LooksAgainOnceForAManifestOrSignatureTheHostIsMovingIntoPlace) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  // The pause must leave the host thread, which polls every 5 ms, time to restore the route before
  // the second look; 300 ms does so and is shorter than the default second.
  const ReleaseTrust trust{.keys = {&key, 1}, .now = kNow, .switchPause = 300ms};
  CancelContext ctx;
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  const std::string text = R"({"version":"2.0","serial":1,"expires":"2030-01-01T00:00:00Z"})";
  for (const std::string missing : {"/m.json", "/m.json.sig"}) {
    SCOPED_TRACE(missing);
    test::RouteServer server;
    if (missing != "/m.json") server.Route("/m.json", text);
    if (missing != "/m.json.sig") server.Route("/m.json.sig", Sign(text));
    // The thread captures the server and the loop's strings by reference, so it must end before
    // this pass of the loop does. It leaves its polling loop once the missing path has been
    // requested.
    std::thread host([&] {
      // Back in place once the first look has missed it.
      for (;;) {
        const std::vector<std::string> asked = server.Requested();
        if (std::ranges::find(asked, missing) != asked.end()) break;
        std::this_thread::sleep_for(5ms);
      }
      server.Route(missing, missing == "/m.json" ? text : Sign(text));
    });
    auto manifest = FetchSignedManifest(ctx, client, server.Url("/m.json"), trust);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    host.join();
    ASSERT_TRUE(manifest) << manifest.error().message();
    // A missing manifest ends the first look before its signature is asked for, giving 1 + 2 = 3
    // requests in all; a missing signature gives 2 + 2 = 4. The second look reads both again, so a
    // signature is not paired with a manifest from the earlier look.
    const std::vector<std::string> firstLook =
        missing == "/m.json" ? std::vector<std::string>{"/m.json"}
                             : std::vector<std::string>{"/m.json", "/m.json.sig"};
    std::vector<std::string> asked = firstLook;
    asked.insert(asked.end(), {"/m.json", "/m.json.sig"});
    EXPECT_EQ(server.Requested(), asked);
  }

  // Still missing at the second look: the host's answer, after two looks and no more.
  test::RouteServer server;
  server.Route("/m.json", text);
  auto gone = FetchSignedManifest(ctx, client, server.Url("/m.json"), trust);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "manifest signature HTTP 404 from " + server.Url("/m.json.sig"));
  EXPECT_EQ(server.Requested(),
            (std::vector<std::string>{"/m.json", "/m.json.sig", "/m.json", "/m.json.sig"}));
}

}  // namespace
}  // namespace tq
