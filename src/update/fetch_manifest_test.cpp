/*
 * Runs manifest fetches over real HTTP exchanges with test servers and compares the manifest, the
 * exact error text and the error kind. The fixture tests cover the unsigned path, where one body
 * goes from status check through JSON decoding to the manifest rules. The later tests cover the
 * signed path, where the manifest and its signature file are fetched as a pair and the bytes are
 * checked before decoding. Their documents are signed in the test itself with a key whose public
 * half is handed to the fetch, so a refusal comes from the rule being tested and not from a bad
 * signature.
 */
#include "update/fetch_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "release/manifest_rules.h"
#include "release/signature_file.h"
#include "tests/support/release_keys.h"
#include "tests/support/route_server.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"

namespace tq {
namespace {

using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;
using namespace std::chrono_literals;

// Noon on 1 January 2027, passed as the source's `now`. The signed documents below expire in 2030,
// so they stay valid here whatever the machine's clock says.
const auto kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + 12h;

// Serves fixed bodies by path; "/status/N" answers with status N.
class ManifestServer {
 public:
  ManifestServer()
      : server_([this](const ServerRequest& req, ServerConn& conn) {
          // Held until the response is written, because the handler reads `bodies_` and sets
          // `last_` while the test's own thread may call Serve or last().
          std::lock_guard lock(mu_);
          last_ = req;
          // The prefix is 8 characters long, so "/status/404" leaves "404" for stoi.
          if (req.target.starts_with("/status/"))
            return conn.Respond(std::stoi(req.target.substr(8)), "{}");
          // The target answers 404, so a client that follows the redirect ends with that status at
          // another address than the one it was given.
          if (req.target == "/moved") return conn.Respond(302, "", {{"Location", "/status/404"}});
          if (req.target == "/to-file")
            return conn.Respond(302, "", {{"Location", "file:///etc/passwd"}});
          // Promises 100 bytes and closes after 14, so the status is a good 200 and the failure
          // shows up while the body is read.
          if (req.target == "/short") {
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":\"1.");
            return conn.CloseAfter();
          }
          // A path that was not served gets an empty entry from operator[] and so answers 200 with
          // an empty body, not 404. Use "/status/404" where a missing file is meant.
          conn.Respond(200, bodies_[req.target]);
        }) {}

  // Serving a path again replaces its body, which lets a loop of cases reuse one address.
  std::string Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
    return server_.Url(path);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // Returns a copy made under the lock, so the caller's request does not change when another one
  // arrives.
  ServerRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  ServerRequest last_;
  // Declared last, so it is built after the lock, the bodies and the last request, and destroyed
  // before them: its handler uses all three.
  RawHttpServer server_;
};

// The manifest of one address, unsigned, as the update engine takes it.
Result<Manifest> FetchFrom(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                           const std::string& url) {
  // Everything but the address keeps its default: unsigned, live channel. With a single address
  // the failure comes back as that address's own error, not a combined one, so the tests can
  // compare whole messages.
  FetchedManifest fetched = TQ_TRY(FetchManifest(ctx, std::move(client), {.urls = {url}}));
  return std::move(fetched.manifest);
}

class FetchManifestTest : public ::testing::Test {
 protected:
  ManifestServer server_;
  // Its 30 seconds lie far above the 300 ms deadline one test sets on its context, so there the
  // context ends the fetch and not the client.
  std::shared_ptr<HttpClient> client_ =
      NewHttpClient({.timeout = std::chrono::seconds(30), .caFile = {}});
  CancelContext ctx_;
};

TEST_F(FetchManifestTest, ReadsTheDocumentAndSendsItsTwoHeaders) {
  // Mixes the spellings "Version" and "URL" with lower-case keys, adds unknown keys ("comment",
  // "md5") that must be skipped, and takes sizes at the edges: the largest int64 and -1, which
  // decoding keeps as it is.
  std::string url = server_.Serve("/m.json", R"({
    "Version": "1.4.2", "publishedAt": "2026-01-02", "comment": {"nested": [1, 2, {"x": null}]},
    "news": [{"date": "2026-01-01", "title": "Hi", "summary": "S"}],
    "files": [{"path": "a\\b.dll", "URL": "http://x/b", "sha256": "AB", "size": 9223372036854775807,
               "md5": "ignored"},
              {"path": "c.txt", "size": -1}]
  })");
  auto manifest = FetchFrom(ctx_, client_, url);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "1.4.2");
  EXPECT_EQ(manifest->PublishedAt, "2026-01-02");
  ASSERT_EQ(manifest->News.size(), 1u);
  EXPECT_EQ(manifest->News[0].Title, "Hi");
  ASSERT_EQ(manifest->Files.size(), 2u);
  // The backslash is escaped once for JSON in the raw string above and once for C++ here; both
  // mean the path a\b.dll.
  EXPECT_EQ(manifest->Files[0], (ManifestFile{"a\\b.dll", "http://x/b", "AB", INT64_MAX}));
  EXPECT_EQ(manifest->Files[1].Size, -1);

  ServerRequest req = server_.last();
  EXPECT_EQ(req.Header("User-Agent"), "DIRereziza/0.1.0");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  // A body that a server holds compressed may come so.
  EXPECT_EQ(req.Header("Accept-Encoding").find("gzip") != std::string::npos,
            test::HttpDecodesCompressedBodies());
}

TEST_F(FetchManifestTest, TakesAManifestThatComesCompressed) {
  test::RouteServer server;
  const std::string text = R"({"version": "3.1", "files": [{"path": "a.txt", "size": 1}]})";
  // The words after the document show that a decoded body, too, is read just up to the end of its
  // first JSON value.
  server.RouteCompressed("/m.json", text + " and what follows it");
  auto manifest = FetchFrom(ctx_, client_, server.Url("/m.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Where the platform's client does not decode compressed bodies it must not ask for them, so the
  // expected count is 0 there and the manifest must still arrive.
  EXPECT_EQ(server.sentCompressed(), test::HttpDecodesCompressedBodies() ? 1 : 0);
  EXPECT_EQ(manifest->Version, "3.1");
  ASSERT_EQ(manifest->Files.size(), 1u);
  EXPECT_EQ(manifest->Files[0].Path, "a.txt");
}

TEST_F(FetchManifestTest, RefusesNewsBeyondWhatTheStateFileKeeps) {
  // News as large as the state file keeps them (written as it writes them), and one
  // byte more.
  NewsItem item{"d", "t", ""};
  // The list is measured with an empty summary, and each 's' then adds one byte because it needs
  // no escaping. Filling `room` therefore gives exactly 2097152 bytes, and one more gives the
  // 2097153 named in the message.
  const size_t room = kNewsLimit - ToJson(std::vector<NewsItem>{item}, JsonStyle::Indented).size();
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    item.Summary.assign(room + extra, 's');
    Manifest release;
    release.Version = "1";
    release.News = {item};
    auto manifest =
        FetchFrom(ctx_, client_, server_.Serve("/news" + std::to_string(extra), ToJson(release)));
    if (extra == 0) {
      EXPECT_TRUE(manifest) << manifest.error().message();
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().message(),
                "invalid manifest: its news take 2097153 bytes, more than the 2097152 a "
                "launcher keeps");
    }
  }
}

TEST_F(FetchManifestTest, RefusesEveryStatusButOkNamingTheAddressAsGiven) {
  for (const char* path : {"/status/404", "/status/500", "/status/304", "/status/204", "/moved"}) {
    SCOPED_TRACE(path);
    std::string url = server_.Url(path);
    auto manifest = FetchFrom(ctx_, client_, url);
    ASSERT_FALSE(manifest);
    // For "/moved" the status is the redirect target's 404, while the address in the message must
    // still be the one asked for first.
    int status = std::string_view(path) == "/moved" ? 404 : std::stoi(std::string(path).substr(8));
    EXPECT_EQ(manifest.error().message(),
              "manifest HTTP " + std::to_string(status) + " from " + url);
    EXPECT_EQ(manifest.error().kind(), ErrorKind::HttpStatus);
  }
  // A password in the address is never named, however it is written.
  const std::string url = server_.Url("/status/404");
  const std::string withPassword = "http://alice:Hunter2#x@" + url.substr(7);
  auto manifest = FetchFrom(ctx_, client_, withPassword);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "manifest HTTP 404 from " + url);
}

// Pins what the decoder forgives and what it refuses. 1e400 does not fit a double, yet it passes
// under a key that is not read and fails as a size. The bad sizes come in documents without a
// version and still report a JSON error, so decoding fails before the version is looked at.
TEST_F(FetchManifestTest, DecodesOnlyWellTypedFirstValues) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string version = "";
    std::string error = "invalid manifest JSON: ";  // How the text begins.
  } cases[] = {
      {"trailing document", R"({"version":"1"} {"version":"2"})", true, "1"},
      {"trailing garbage", "{\"version\":\"1\"}\n<html>oops", true, "1"},
      {"null fields", R"({"version":"1","files":null,"news":null})", true, "1"},
      {"case-folded keys", R"({"VERSION":"3","Files":[]})", true, "3"},
      {"huge number under an unknown key", R"({"version":"1","comment":1e400,"files":[]})", true,
       "1"},
      {"huge numbers nested and in a file entry",
       R"({"version":"2","x":[-1e400,{"y":9e999}],"files":[{"path":"a","md5":1e400}]})", true, "2"},
      {"huge size", R"({"version":"1","files":[{"path":"a","size":1e400}]})", false},
      {"null document", "null", false, "", "invalid manifest: it names no version"},
      {"empty object", "{}", false, "", "invalid manifest: it names no version"},
      {"null version", R"({"version":null,"files":[]})", false, "",
       "invalid manifest: it names no version"},
      {"blank version", R"({"version":" \t"})", false, "", "invalid manifest: it names no version"},
      {"size as text", R"({"files":[{"path":"a","size":"12"}]})", false},
      {"size with fraction", R"({"files":[{"path":"a","size":1.5}]})", false},
      {"size with exponent", R"({"files":[{"path":"a","size":1e3}]})", false},
      {"size beyond int64", R"({"files":[{"path":"a","size":9223372036854775808}]})", false},
      {"object for a list", R"({"files":{"path":"a"}})", false},
      {"array document", R"([{"version":"1"}])", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", false},
      {"empty body", "", false},
      {"not JSON", "<html></html>", false},
      {"unfinished", R"({"version":"1")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = FetchFrom(ctx_, client_, server_.Serve("/case", c.body));
    ASSERT_EQ(manifest.has_value(), c.ok) << (manifest ? "" : manifest.error().message());
    if (manifest) {
      EXPECT_EQ(manifest->Version, c.version);
    } else {
      // The two prefixes cannot be confused: "invalid manifest JSON: " has a space where "invalid
      // manifest:" has its colon, so the test for the colon below tells a refused document from a
      // broken one.
      EXPECT_TRUE(manifest.error().message().starts_with(c.error)) << manifest.error().message();
      // A document that decodes but names no release is refused; one that does not
      // decode is just broken.
      EXPECT_EQ(manifest.error().kind(),
                c.error.starts_with("invalid manifest:") ? ErrorKind::Refused : ErrorKind::Other);
    }
  }
}

TEST_F(FetchManifestTest, ReadsNoMoreThanItsLimit) {
  // A document of exactly `length` bytes, followed by more text.
  auto document = [](size_t length) {
    // The head is 12 bytes and the tail 2, so the version fills `length` - 14 bytes; that is the
    // 14 in the check below.
    std::string head = R"({"version":")", tail = R"("})";
    return head + std::string(length - head.size() - tail.size(), 'v') + tail +
           "\n{\"more\": true}";
  };
  // The closing brace is the last byte within the limit, and the text after it lies beyond. That
  // must do no harm, since the first value is already complete.
  auto within = FetchFrom(ctx_, client_, server_.Serve("/within", document(kManifestLimit)));
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->Version.size(), kManifestLimit - 14);

  // One byte longer, so the closing brace falls just outside the limit and the document counts as
  // unfinished.
  auto beyond = FetchFrom(ctx_, client_, server_.Serve("/beyond", document(kManifestLimit + 1)));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(
      beyond.error().message(),
      "invalid manifest JSON: the document goes on past the limit of 134217728 bytes (128 MiB)");
}

// The status was already accepted when the connection closed, so the failure is reported as broken
// JSON and not as a failed request.
TEST_F(FetchManifestTest, BodyCutShortIsInvalid) {
  auto manifest = FetchFrom(ctx_, client_, server_.Url("/short"));
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().message().starts_with("invalid manifest JSON: "))
      << manifest.error().message();
}

TEST_F(FetchManifestTest, PassesRequestAndClientErrorsOnUnchanged) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"manifest.json", "parse \"manifest.json\": "},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1/m.json",
       R"(Get "ftp://127.0.0.1/m.json": unsupported protocol scheme "ftp")"},
      {server_.Url("/to-file"), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
  };
  // These requests fail before any response is accepted, so the client's text must come without a
  // "manifest" prefix. After a redirect it names the target, not the address given. Just the
  // beginning is compared, as the parse error goes on with a reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto manifest = FetchFrom(ctx_, client_, c.url);
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().message().starts_with(c.error)) << manifest.error().message();
  }
}

TEST_F(FetchManifestTest, MakesItsOwnClientWhenNoneIsGiven) {
  auto manifest = FetchFrom(ctx_, nullptr, server_.Serve("/own", R"({"version":"9"})"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "9");
}

TEST_F(FetchManifestTest, ContextDeadlineWhileReadingIsInvalidJson) {
  RawHttpServer slow([](const ServerRequest&, ServerConn& conn) {
    // Sends the status and 11 of 1000 promised bytes, then stalls, so the fetch is already reading
    // the body when its time runs out.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":");
    conn.HoldOpen(std::chrono::seconds(10));
  });
  // Shorter than the server's 10-second hold and the client's 30 seconds, so the context is what
  // ends the read. The error keeps the JSON prefix but has the kind Timeout, unlike the Other of a
  // document that is merely broken.
  auto ctx = CancelContext::WithTimeout(std::chrono::milliseconds(300));
  auto manifest = FetchFrom(ctx, client_, slow.Url("/m.json"));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "invalid manifest JSON: context deadline exceeded");
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Timeout);
}

// Makes the text of a signature file over exactly these bytes. A test that changes a body, even by
// trailing spaces, has to sign the changed body again.
std::string Sign(const std::string& text) {
  return FormatSignature(
      SignMessage(ParsePrivateKey(kTestPrivateKey).value(), {text.data(), text.size()}).value());
}

TEST(FetchManifest, ChecksTheSignatureOverTheBodyDecodedWhenItCameCompressed) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  CancelContext ctx;
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  test::RouteServer server;
  const std::string text = R"({"version":"2.0","serial":1,"expires":"2030-01-01T00:00:00Z"})";
  server.RouteCompressed("/m.json", text);
  // The signature is made over the plain text, not over the compressed bytes sent, so the fetch
  // passes only if it checks the body after decoding it.
  server.RouteCompressed("/m.json.sig", Sign(text) + "\n");
  auto manifest = FetchManifest(ctx, client,
                                {.urls = {server.Url("/m.json")},
                                 .signing = Signing::Signed,
                                 .releaseKeys = {key},
                                 .newestLauncherAt = {},
                                 .now = kNow});
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->manifest.Serial, 1);
  // Two compressed answers: the manifest and its signature file.
  const int compressed = test::HttpDecodesCompressedBodies() ? 2 : 0;
  EXPECT_EQ(server.sentCompressed(), compressed);
  // Tools compare what launchers get with what the plain request gets.
  EXPECT_EQ(FetchManifestText(ctx, *client, server.Url("/m.json"), ManifestTransfer::Plain).value(),
            text);
  // Unchanged, so the plain request was not answered with a compressed body.
  EXPECT_EQ(server.sentCompressed(), compressed);
}

TEST(FetchManifest, ChecksASignedBodyWholeWithinItsCapsBeforeDecoding) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  // Differs between the cases by address alone, so each outcome below comes from what that address
  // serves.
  auto trusting = [&](const std::string& url) {
    return ManifestSource{.urls = {url},
                          .signing = Signing::Signed,
                          .releaseKeys = {key},
                          .newestLauncherAt = {},
                          .now = kNow};
  };
  CancelContext ctx;
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  test::RouteServer server;

  // Only the first value counts, as for any manifest, but the signature covers it all.
  const std::string good =
      R"({"version":"2.0","serial":1,"expires":"2030-01-01T00:00:00Z"} trailing)";
  server.Route("/m.json", good);
  server.Route("/m.json.sig", Sign(good) + "\n");
  auto manifest = FetchManifest(ctx, client, trusting(server.Url("/m.json")));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->manifest.Serial, 1);
  EXPECT_EQ(server.Requested(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));

  // Pads the document with spaces to one byte over the limit. Its first value ends early, so an
  // unsigned fetch could take it; a signed one must hold the whole body to check the signature,
  // and refuses it although it is correctly signed.
  const std::string big = good + std::string(kManifestLimit - good.size() + 1, ' ');
  server.Route("/big.json", big);
  server.Route("/big.json.sig", Sign(big));
  auto tooBig = FetchManifest(ctx, client, trusting(server.Url("/big.json")));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "manifest is larger than 134217728 bytes");
  EXPECT_EQ(tooBig.error().kind(), ErrorKind::Refused);

  server.Route("/long-sig.json", good);
  // A good signature followed by 4096 newlines is over the limit however long the signature itself
  // is, so its size is the reason for the refusal.
  server.Route("/long-sig.json.sig", Sign(good) + std::string(kSignatureLimit, '\n'));
  auto longSig = FetchManifest(ctx, client, trusting(server.Url("/long-sig.json")));
  ASSERT_FALSE(longSig);
  EXPECT_EQ(longSig.error().message(), "manifest signature is larger than 4096 bytes");

  // Port 1 is expected to have no listener. The error keeps the client's own text and the kind
  // Connect, which sets an unreachable host apart from a bad manifest.
  auto noServer = FetchManifest(ctx, client, trusting("http://127.0.0.1:1/m.json"));
  ASSERT_FALSE(noServer);
  EXPECT_FALSE(noServer.error().message().starts_with("manifest")) << noServer.error().message();
  EXPECT_EQ(noServer.error().kind(), ErrorKind::Connect);

  // Signed or not, a document that names no version is no release.
  for (const std::string unnamed :
       {"null", R"({"serial":1,"expires":"2030-01-01T00:00:00Z"})",
        R"({"version":" ","serial":1,"expires":"2030-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(unnamed);
    server.Route("/unnamed.json", unnamed);
    // Signed correctly, so the signature is not what fails. The bare null also lacks a serial and
    // an expiry but gives the same message, so the version is checked before those.
    server.Route("/unnamed.json.sig", Sign(unnamed));
    auto refused = FetchManifest(ctx, client, trusting(server.Url("/unnamed.json")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid manifest: it names no version");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  }

  // The address serves a good signed pair, so the empty key list alone makes this fail.
  auto noKeys =
      FetchManifest(ctx, client, {.urls = {server.Url("/m.json")}, .signing = Signing::Signed});
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error().message(), "no release key to check the manifest with");
}

// A host that moves a new manifest or signature into place removes the old one first,
// so that either is missing for a moment: the pair is read once more after a pause.
TEST(FetchManifest, LooksAgainOnceForASignedManifestOrSignatureTheHostIsMovingIntoPlace) {
  const PublicKey key = ParsePublicKey(kTestPublicKey).value();
  // The pause is cut from the default 1000 ms to 300 ms to keep the test short, which still leaves
  // the helper thread, looking every 5 ms, time to put the file back.
  const auto trusting = [&](const std::string& url) {
    return ManifestSource{.urls = {url},
                          .signing = Signing::Signed,
                          .releaseKeys = {key},
                          .newestLauncherAt = {},
                          .now = kNow,
                          .switchPause = 300ms};
  };
  CancelContext ctx;
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  const std::string text = R"({"version":"2.0","serial":1,"expires":"2030-01-01T00:00:00Z"})";
  for (const std::string missing : {"/m.json", "/m.json.sig"}) {
    SCOPED_TRACE(missing);
    // A new server for each round, so the requests counted below belong to this round alone.
    test::RouteServer server;
    if (missing != "/m.json") server.Route("/m.json", text);
    if (missing != "/m.json.sig") server.Route("/m.json.sig", Sign(text));
    // Uses `server`, `missing` and `text` by reference and ends once the missing path has been
    // asked for, so it must be joined before they go out of scope.
    std::thread host([&] {
      // Back in place once the first look has missed it.
      for (;;) {
        const std::vector<std::string> asked = server.Requested();
        if (std::ranges::find(asked, missing) != asked.end()) break;
        std::this_thread::sleep_for(5ms);
      }
      server.Route(missing, missing == "/m.json" ? text : Sign(text));
    });
    auto manifest = FetchManifest(ctx, client, trusting(server.Url("/m.json")));
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the whole process.
    host.join();
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Each look asks for both (the signature beside the manifest); a look whose manifest
    // is missing may call its signature off before it went out.
    const std::vector<std::string> asked = server.Requested();
    EXPECT_EQ(std::ranges::count(asked, "/m.json"), 2);
    EXPECT_GE(std::ranges::count(asked, "/m.json.sig"), missing == "/m.json" ? 1 : 2);
    EXPECT_LE(std::ranges::count(asked, "/m.json.sig"), 2);
  }

  // Still missing at the second look: the host's answer, after two looks and no more.
  test::RouteServer server;
  // No signature is ever routed here, so both looks get a 404 for it.
  server.Route("/m.json", text);
  auto gone = FetchManifest(ctx, client, trusting(server.Url("/m.json")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "manifest signature HTTP 404 from " + server.Url("/m.json.sig"));
  std::vector<std::string> asked = server.Requested();
  // Sorted because the manifest and its signature are asked for side by side, so the order in
  // which they arrive is not fixed.
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"/m.json", "/m.json", "/m.json.sig", "/m.json.sig"}));
}

}  // namespace
}  // namespace tq
