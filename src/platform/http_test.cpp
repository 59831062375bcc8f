#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/support/file_contents.h"
#include "tests/support/loopback_listener.h"
#ifndef _WIN32
#include "tests/support/nginx_server.h"
#endif
#include "tests/support/gzip_stored.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

struct Body {
  std::string data;
  size_t reads = 0;
  size_t largestRead = 0;
  bool endCameWithBytes = false;
  std::optional<Error> error;
};

Body ReadAll(HttpResponse& resp, size_t bufSize = 65536) {
  Body b;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto r = resp.Read(buf);
    if (!r) {
      b.error = r.error();
      return b;
    }
    ++b.reads;
    b.largestRead = std::max(b.largestRead, r->size);
    b.data.append(buf.data(), r->size);
    if (r->end) {
      b.endCameWithBytes = r->size > 0;
      auto again = resp.Read(buf);
      EXPECT_TRUE(again && again->size == 0 && again->end)
          << "reads after the end must report the end";
      return b;
    }
  }
}

Result<std::unique_ptr<HttpResponse>> Fetch(HttpClient& client, const CancelContext& ctx,
                                            const std::string& url,
                                            std::vector<HttpHeader> headers = {}) {
  auto req = NewGetRequest(url);
  if (!req) return Fail(req.error());
  req->headers = std::move(headers);
  return client.Get(ctx, *req);
}

int UnusedPort() { return test::ClosedPort("127.0.0.1").value(); }

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client_ = NewHttpClient({});
  CancelContext ctx_;
};

TEST_F(HttpClientTest, DeliversBodyInBoundedChunksAndFlagsTheLastOne) {
  const std::string content = PatternBytes(1 << 20);
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    if (req.target == "/sized")
      conn.Respond(200, content);
    else
      conn.Respond(200, content, {}, /*declareLength=*/false);
  });

  auto sized = Fetch(*client_, ctx_, server.Url("/sized"));
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ((*sized)->StatusCode(), 200);
  EXPECT_EQ((*sized)->ContentLength(), static_cast<int64_t>(content.size()));
  Body b = ReadAll(**sized);
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_TRUE(b.data == content);
  EXPECT_LE(b.largestRead, kLargestBodyRead);
  EXPECT_TRUE(b.endCameWithBytes) << "a declared length lets the last bytes carry the end";

  auto unsized = Fetch(*client_, ctx_, server.Url("/unsized"));
  ASSERT_TRUE(unsized) << unsized.error().message();
  EXPECT_EQ((*unsized)->ContentLength(), -1);
  b = ReadAll(**unsized, 1000);  // A small buffer makes the client keep the rest of a piece.
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_TRUE(b.data == content);
  EXPECT_LE(b.largestRead, 1000u);
}

TEST_F(HttpClientTest, EmptyBodyEndsOnTheFirstRead) {
  RawHttpServer server([](const ServerRequest&, ServerConn& conn) { conn.Respond(200, ""); });
  auto resp = Fetch(*client_, ctx_, server.Url("/empty"));
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->ContentLength(), 0);
  Body b = ReadAll(**resp);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.reads, 1u);
  EXPECT_EQ(b.data, "");
}

TEST_F(HttpClientTest, SendsHeadersKeepsNoCookiesAndReusesTheConnection) {
  std::vector<ServerRequest> seen;
  std::mutex mu;
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    conn.Respond(200, "ok", {{"Set-Cookie", "session=abc; Path=/"}});
  });
  for (int i = 0; i < 3; ++i) {
    auto resp = Fetch(*client_, ctx_, server.Url("/h"),
                      {{"User-Agent", "DIRereziza/0.1.0"}, {"X-Test", "1"}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(ReadAll(**resp).data, "ok");
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.Header("User-Agent"), "DIRereziza/0.1.0");
    EXPECT_EQ(req.Header("X-Test"), "1");
    EXPECT_FALSE(req.HasHeader("Cookie"));
  }
  EXPECT_EQ(server.connections(), 1) << "sequential requests of one client share a connection";
}

TEST_F(HttpClientTest, ReturnsErrorStatusesAsResponses) {
  RawHttpServer server([](const ServerRequest& req, ServerConn& conn) {
    conn.Respond(std::stoi(req.target.substr(1)), "");
  });
  for (int status : {404, 500, 304}) {
    SCOPED_TRACE(status);
    auto resp = Fetch(*client_, ctx_, server.Url("/" + std::to_string(status)));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->StatusCode(), status);
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  // /r/N redirects to /r/N-1 (relative, absolute and path-only forms mixed); /r/0 answers.
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    int n = std::stoi(req.target.substr(3));
    if (n == 0) return conn.Respond(200, "arrived");
    std::string next = std::to_string(n - 1);
    std::string location = n % 3 == 0 ? server.Url("/r/" + next) : n % 3 == 1 ? next : "/r/" + next;
    int codes[] = {301, 302, 303, 307, 308};
    conn.Respond(codes[n % 5], "moved", {{"Location", location}});
  });

  auto ten = Fetch(*client_, ctx_, server.Url("/r/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ((*ten)->StatusCode(), 200);
  EXPECT_EQ(ReadAll(**ten).data, "arrived");

  auto eleven = Fetch(*client_, ctx_, server.Url("/r/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + server.Url("/r/0") + "\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, ResolvesEachFormOfLocationAgainstTheCurrentAddress) {
  // /from/a/N?q=1 redirects to the Location of case N; every other target is echoed.
  struct Case {
    std::string location;
    std::string arrived;
  };
  std::vector<Case> cases;
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    if (req.target.starts_with("/from/a/") && req.target.ends_with("?q=1"))
      return conn.Respond(302, "",
                          {{"Location", cases[std::stoul(req.target.substr(8))].location}});
    conn.Respond(200, req.target);
  });
  const std::string authority = server.Url("").substr(7);
  cases = {
      {"/abs/x", "/abs/x"},
      {"rel", "/from/a/rel"},
      {"../up", "/from/up"},
      {"./b/../../c/./d", "/from/c/d"},
      {"../../../../above-the-root", "/above-the-root"},
      {"?only=query", "/from/a/5?only=query"},
      {"//" + authority + "/net/path", "/net/path"},
      {"http://" + authority + "/full#fragment", "/full"},
      {"HTTP://" + authority + "/upper-case-scheme", "/upper-case-scheme"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].location);
    auto resp = Fetch(*client_, ctx_, server.Url("/from/a/" + std::to_string(i) + "?q=1"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(ReadAll(**resp).data, cases[i].arrived);
  }
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttpAndHttps) {
  RawHttpServer server([](const ServerRequest& req, ServerConn& conn) {
    conn.Respond(
        302, "",
        {{"Location", req.target == "/to-file" ? "file:///etc/passwd" : "ftp://127.0.0.1/x"}});
  });
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {server.Url("/to-file"), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {server.Url("/to-ftp"), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = Fetch(*client_, ctx_, c.url);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.error);
    EXPECT_EQ(resp.error().kind(), ErrorKind::Refused);
  }
}

// No password reaches an error text, however it is written.
TEST(WithoutUserInfo, DropsTheUserNameAndPasswordBeforeTheHost) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://alice:Hunter2@127.0.0.1:8/m.json", "https://127.0.0.1:8/m.json"},
      {"https://alice@127.0.0.1/m.json?x=1", "https://127.0.0.1/m.json?x=1"},
      {"http://alice:Hunter2#x@127.0.0.1/m.json", "http://127.0.0.1/m.json"},
      {"http://alice:pa?ss@127.0.0.1/m.json", "http://127.0.0.1/m.json"},
      {"http://alice:pa/ss@127.0.0.1/m.json", "http://127.0.0.1/m.json"},
      {"http://127.0.0.1:8080/x?mail=a@b", "http://127.0.0.1:8080/x?mail=a@b"},
      {"http://127.0.0.1/p@q", "http://127.0.0.1/p@q"},
      {"no address", "no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithoutUserInfo(c.in), c.out);
  }
  // An address that does not parse is named without what may be a password.
  auto bad = NewGetRequest("http://alice:Hunter2#x@[::1/m.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("Hunter2"), std::string::npos) << bad.error().message();
  auto sent = NewGetRequest("http://alice:Hunter2#x@127.0.0.1:1/m.json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->url, "http://127.0.0.1:1/m.json");
}

TEST(NewGetRequest, AcceptsAbsoluteAddressesOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", true},
      {"https://[::1]/x", true},
      {"file:///x", true},  // The scheme is judged when the request is sent.
      {"", false},
      {"releases/manifest.json", false},
      {"/releases/manifest.json", false},
      {"http://exa mple.com/", false},
      {"http://example.com/a\nb", false},
      {"http://example.com/\x7f", false},
      {"http://[::1/x", false},
      {"http://example.com/a b", false},  // curl would refuse it only when sending.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = NewGetRequest(c.url);
    EXPECT_EQ(req.has_value(), c.ok);
    if (req) {
      EXPECT_EQ(req->url, c.url);
    } else {
      EXPECT_TRUE(req.error().message().starts_with("parse ")) << req.error().message();
    }
  }
}

TEST_F(HttpClientTest, TellsAFailedLookupARefusedConnectionAndAFailedHandshakeApart) {
  RawHttpServer plain([](const ServerRequest&, ServerConn& conn) { conn.Respond(200, "plain"); });
  struct Case {
    const char* name;
    std::string url;
    ErrorKind kind;
  } cases[] = {
      // A label of 64 characters fits in no DNS query: the lookup fails on this machine,
      // after the hosts file, without asking any server.
      {"no such host", "http://" + std::string(64, 'a') + ".invalid/x", ErrorKind::NameLookup},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/x",
       ErrorKind::Connect},
      {"no TLS on the other end", "https://127.0.0.1:" + std::to_string(plain.port()) + "/x",
       ErrorKind::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Fetch(*client_, ctx_, c.url);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), c.kind) << resp.error().message();
    // The address, then the backend's own words for what failed.
    const std::string prefix = "Get \"" + c.url + "\": ";
    EXPECT_TRUE(resp.error().message().starts_with(prefix)) << resp.error().message();
    EXPECT_GT(resp.error().message().size(), prefix.size() + 10) << resp.error().message();
  }
}

TEST_F(HttpClientTest, FailsBodiesCutShortOrReset) {
  const std::string part = PatternBytes(100000);
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    conn.Write(part);
    std::this_thread::sleep_for(50ms);
    if (req.target == "/reset")
      conn.Reset();
    else
      conn.CloseAfter();
  });
  for (const char* path : {"/short", "/reset"}) {
    SCOPED_TRACE(path);
    auto resp = Fetch(*client_, ctx_, server.Url(path));
    ASSERT_TRUE(resp) << resp.error().message();
    Body b = ReadAll(**resp);
    ASSERT_TRUE(b.error);
    EXPECT_TRUE(part.starts_with(b.data)) << "what did arrive is delivered in order";
    EXPECT_FALSE(b.error->message().empty());
  }
}

TEST_F(HttpClientTest, AsksForNoCompressedTransferAndDecodesNone) {
  // A body sent compressed all the same is handed out as it came, with its declared length.
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb,
                              0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0x50,
                              0x28, 0xcf, 0x2f, 0xca, 0x49, 0x51, 0x54, 0xc8, 0xc0, 0x10, 0xe2,
                              0x02, 0x00, 0x90, 0x77, 0x0f, 0xdd, 0x26, 0x00, 0x00, 0x00};
  const std::string raw(reinterpret_cast<const char*>(gz), sizeof gz);
  bool asked = true;
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    asked = req.HasHeader("Accept-Encoding") || req.HasHeader("TE");
    conn.Respond(200, raw, {{"Content-Encoding", "gzip"}});
  });
  auto resp = Fetch(*client_, ctx_, server.Url("/gz"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_FALSE(asked) << "no compressed transfer is offered";
  EXPECT_EQ(FindHeader(**resp, "content-encoding"), "gzip");
  EXPECT_EQ((*resp)->ContentLength(), static_cast<int64_t>(raw.size()));
  Body b = ReadAll(**resp);
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_EQ(b.data, raw);
}

TEST_F(HttpClientTest, AsksForACompressedBodyWhereTheRequestSaysAndHandsItOutDecoded) {
  const std::string plain = PatternBytes(200'000);  // More than one stored block and read.
  const std::string gz = test::GzipStored(plain);
  std::string offered;
  RawHttpServer server([&](const ServerRequest& req, ServerConn& conn) {
    offered = req.Header("Accept-Encoding");
    // As a server does with a compressed copy of the file, or with none.
    if (req.target == "/gz" && offered.find("gzip") != std::string::npos)
      return conn.Respond(200, gz, {{"Content-Encoding", "gzip"}});
    conn.Respond(200, plain);
  });
  const bool decodes = test::HttpDecodesCompressedBodies();
  for (const char* path : {"/gz", "/plain"}) {
    SCOPED_TRACE(path);
    auto req = NewGetRequest(server.Url(path));
    ASSERT_TRUE(req);
    req->compressedBody = true;
    auto resp = client_->Get(ctx_, *req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(offered.find("gzip") != std::string::npos, decodes) << offered;
    // Decoded, the encoded body's length says nothing; a plain body keeps its own.
    EXPECT_EQ((*resp)->ContentLength(),
              std::string_view(path) == "/gz" && decodes ? -1 : static_cast<int64_t>(plain.size()));
    Body b = ReadAll(**resp);
    ASSERT_FALSE(b.error) << b.error->message();
    EXPECT_TRUE(b.data == plain);
  }
}

TEST_F(HttpClientTest, ExposesTheFinalResponsesHeadersInOrder) {
  RawHttpServer server([](const ServerRequest& req, ServerConn& conn) {
    if (req.target == "/hop") return conn.Respond(302, "", {{"Location", "/end"}, {"X-Hop", "1"}});
    conn.Respond(200, "end", {{"X-Twice", "first"}, {"ETag", "\"v1\""}, {"x-twice", "second"}});
  });
  auto resp = Fetch(*client_, ctx_, server.Url("/hop"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<std::string> names;
  for (const auto& h : (*resp)->Headers())
    if (h.name.starts_with("X-") || h.name.starts_with("x-") || h.name == "ETag")
      names.push_back(h.name + "=" + h.value);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Twice=first", "ETag=\"v1\"", "x-twice=second"}));
  EXPECT_EQ(FindHeader(**resp, "X-TWICE"), "first");
  EXPECT_EQ(FindHeader(**resp, "etag"), "\"v1\"");
  EXPECT_EQ(FindHeader(**resp, "X-Hop"), std::nullopt) << "only the final response's headers";
}

TEST_F(HttpClientTest, NamesAnOversizedHeaderInsteadOfRunningOutOfMemory) {
  RawHttpServer server([](const ServerRequest& req, ServerConn& conn) {
    if (req.target == "/long-location")
      return conn.Respond(302, "", {{"Location", "/" + std::string(200 * 1024, 'a')}});
    if (req.target == "/long-line")
      return conn.Respond(200, "", {{"X-Big", std::string(200 * 1024, 'b')}});
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 80; ++i)
      many.push_back({"X-Line-" + std::to_string(i), std::string(1024, 'c')});
    conn.Respond(200, "", many);
  });
  for (const std::string path : {"/long-location", "/long-line", "/many-lines"}) {
    SCOPED_TRACE(path);
    // Wine's WinHTTP cuts a header line at about 1.4 KiB without a word (and follows
    // what is left of a Location); Windows refuses a header block beyond 64 KiB.
    if (test::RunningUnderWine() && path != "/many-lines") continue;
    auto resp = Fetch(*client_, ctx_, server.Url(path));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(),
              "Get \"" + server.Url(path) + "\": response header too large (more than 64 KiB)");
  }
}

TEST_F(HttpClientTest, RefusesAddressesWithAnEmptyHost) {
  // Given to curl, "http:///localhost:PORT/x" was taken for "http://localhost:PORT/x".
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) {
    conn.Respond(302, "",
                 {{"Location", "http:///localhost:" + std::to_string(server.port()) + "/x"}});
  });
  const std::string emptyHost = "http:///localhost:" + std::to_string(server.port()) + "/x";
  for (const std::string& url : {emptyHost, server.Url("/to-empty-host")}) {
    SCOPED_TRACE(url);
    auto resp = Fetch(*client_, ctx_, url);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + emptyHost + "\": http: no Host in request URL");
  }
  EXPECT_EQ(server.requests(), 1) << "only the redirect was asked for";
}

// A server that sends the headers and a little of the body, then nothing.
class StallingServer {
 public:
  StallingServer()
      : server_([](const ServerRequest& req, ServerConn& conn) {
          if (req.target == "/headers") return conn.HoldOpen(10s);
          conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
          conn.Write(std::string(1000, 'x'));
          conn.HoldOpen(10s);
        }) {}
  std::string Url(const char* path) const { return server_.Url(path); }

 private:
  RawHttpServer server_;
};

Body ReadUntilError(HttpResponse& resp) {
  Body b = ReadAll(resp);
  EXPECT_TRUE(b.error) << "the stalled body must not end normally";
  return b;
}

TEST(HttpClientLimits, ContextDeadlineEndsAStalledBody) {
  StallingServer server;
  auto client = NewHttpClient({});
  auto ctx = CancelContext::WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto resp = Fetch(*client, ctx, server.Url("/body"));
  ASSERT_TRUE(resp) << resp.error().message();
  Body b = ReadUntilError(**resp);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(), "context deadline exceeded");
  EXPECT_EQ(b.error->kind(), ErrorKind::Timeout);
  EXPECT_EQ(b.data.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClientLimits, ClientLimitCoversHeadersAndBody) {
  StallingServer server;
  auto client = NewHttpClient({.timeout = 300ms, .caFile = {}});
  CancelContext ctx;

  auto headers = Fetch(*client, ctx, server.Url("/headers"));
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(headers.error().message(), "Get \"" + server.Url("/headers") +
                                           "\": the client's time limit of 300 ms ran out while "
                                           "awaiting the headers");

  auto resp = Fetch(*client, ctx, server.Url("/body"));
  ASSERT_TRUE(resp) << resp.error().message();
  Body b = ReadUntilError(**resp);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->kind(), ErrorKind::Timeout);
  EXPECT_EQ(b.error->message(), "the client's time limit of 300 ms ran out while reading the body");
}

TEST(HttpClientLimits, AStallLimitBoundsTheBodyByItsProgressInsteadOfTheClientLimit) {
  // 20 pieces of 1000 bytes, 50 ms apart: about a second, well past the client's limit.
  RawHttpServer server([](const ServerRequest& req, ServerConn& conn) {
    if (req.target == "/headers") return conn.HoldOpen(10s);
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n");
    for (int i = 0; i < (req.target == "/stops" ? 2 : 20); ++i) {
      conn.Write(std::string(1000, 'x'));
      std::this_thread::sleep_for(50ms);
    }
    if (req.target == "/stops") conn.HoldOpen(10s);
  });
  auto client = NewHttpClient({.timeout = 300ms, .caFile = {}});
  CancelContext ctx;
  auto fetch = [&](const char* path) {
    auto req = NewGetRequest(server.Url(path));
    req->stall = StallLimit{.minBytes = 1000, .window = 250ms};
    return client->Get(ctx, *req);
  };

  auto moving = fetch("/moves");
  ASSERT_TRUE(moving) << moving.error().message();
  Body b = ReadAll(**moving);
  EXPECT_FALSE(b.error) << b.error->message();
  EXPECT_EQ(b.data.size(), 20000u);

  auto start = std::chrono::steady_clock::now();
  auto stopping = fetch("/stops");
  ASSERT_TRUE(stopping) << stopping.error().message();
  b = ReadUntilError(**stopping);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(), "stalled: fewer than 1000 bytes in 250 ms");
  EXPECT_EQ(b.error->kind(), ErrorKind::Timeout);
  EXPECT_EQ(b.data.size(), 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The headers still have the client's limit.
  auto headers = fetch("/headers");
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().kind(), ErrorKind::Timeout);
}

TEST(HttpClientLimits, AHeaderLimitEndsTheWaitForHeadersOnly) {
  StallingServer server;
  auto client = NewHttpClient({.timeout = 60s, .caFile = {}});
  CancelContext ctx;
  auto fetch = [&](const char* path) {
    auto req = NewGetRequest(server.Url(path));
    req->headersWithin = 200ms;
    return client->Get(ctx, *req);
  };
  auto silent = fetch("/headers");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            "Get \"" + server.Url("/headers") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(silent.error().kind(), ErrorKind::Timeout);

  // Once the headers are in, the body has the client's limit again: a cancel ends it.
  auto resp = fetch("/body");
  ASSERT_TRUE(resp) << resp.error().message();
  std::thread canceler([&] {
    std::this_thread::sleep_for(400ms);
    ctx.Cancel();
  });
  Body b = ReadUntilError(**resp);
  canceler.join();
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(), "context canceled");
}

TEST(HttpClientLimits, ContextDeadlineBeforeTheHeaders) {
  StallingServer server;
  auto client = NewHttpClient({.timeout = 60s, .caFile = {}});
  auto ctx = CancelContext::WithTimeout(200ms);
  auto resp = Fetch(*client, ctx, server.Url("/headers"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server.Url("/headers") + "\": context deadline exceeded");
  EXPECT_EQ(resp.error().kind(), ErrorKind::Timeout);
}

TEST(HttpClientLimits, CancelFromAnotherThreadEndsTheReadPromptly) {
  StallingServer server;
  auto client = NewHttpClient({});
  CancelContext ctx;
  auto resp = Fetch(*client, ctx, server.Url("/body"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::chrono::steady_clock::time_point canceledAt;
  std::thread canceler([&] {
    std::this_thread::sleep_for(200ms);
    canceledAt = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  Body b = ReadUntilError(**resp);
  auto endedAt = std::chrono::steady_clock::now();
  canceler.join();
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->message(), "context canceled");
  EXPECT_EQ(b.error->kind(), ErrorKind::Canceled);
  EXPECT_LT(endedAt - canceledAt, 1s);
}

TEST(HttpClientThreads, OneClientServesSeveralThreads) {
  const std::string content = PatternBytes(200000);
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) { conn.Respond(200, content); });
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      CancelContext ctx;
      for (int i = 0; i < 5; ++i) {
        auto resp = Fetch(*client, ctx, server.Url("/f"));
        if (resp && ReadAll(**resp).data == content) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST(HttpClientTls, VerifiesTheServerCertificate) {
  if (!test::TlsTestingAvailable())
    GTEST_SKIP() << "no TLS test server in this build (it needs OpenSSL)";
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  const std::string content = PatternBytes(300000);
  test::TlsFileServer server(certs, "/file.bin", content);
  CancelContext ctx;

  auto trusting = NewHttpClient({.timeout = 30s, .caFile = certs.caFile});
  auto resp = Fetch(*trusting, ctx, server.Url());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  Body b = ReadAll(**resp);
  ASSERT_FALSE(b.error) << b.error->message();
  EXPECT_TRUE(b.data == content);

  // Another CA, which did not sign the server's certificate.
  TempDir otherDir;
  auto other = test::MakeTestCertificates(otherDir.path());
  auto untrusting = NewHttpClient({.timeout = 30s, .caFile = other.caFile});
  auto refused = Fetch(*untrusting, ctx, server.Url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Tls) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + server.Url() + "\": "))
      << refused.error().message();
}

TEST(HttpClientTls, RefusesARedirectFromHttpsToHttp) {
  if (!test::TlsTestingAvailable())
    GTEST_SKIP() << "no TLS test server in this build (it needs OpenSSL)";
  RawHttpServer plain([](const ServerRequest&, ServerConn& conn) { conn.Respond(200, "plain"); });
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  test::TlsFileServer server(certs, "/file.bin", "secure",
                             {{"/down", plain.Url("/file.bin")}, {"/up", "/file.bin"}});
  auto client = NewHttpClient({.timeout = 30s, .caFile = certs.caFile});
  CancelContext ctx;

  auto down = Fetch(*client, ctx, server.Url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "Get \"" + plain.Url("/file.bin") + "\": refusing a redirect from https to http");
  EXPECT_EQ(down.error().kind(), ErrorKind::Refused);

  EXPECT_EQ(plain.requests(), 0);

  auto up = Fetch(*client, ctx, server.Url("/up"));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(ReadAll(**up).data, "secure") << "redirects within https are followed";
}

// Windows offers HTTP/2 through WinHTTP's own option; Wine's WinHTTP speaks HTTP/1.1.
#ifndef _WIN32
TEST(HttpClientHttp2, TransfersShareOneConnectionAndAPausedOneHoldsNoneUp) {
  if (!test::TlsTestingAvailable() || !test::NginxAvailable())
    GTEST_SKIP() << "needs OpenSSL and nginx for a TLS server that speaks HTTP/2";
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  const std::string big = PatternBytes(4 << 20);
  Write(dir.path() + "/www/big.bin", big);
  for (int i = 0; i < 16; ++i)
    Write(dir.path() + "/www/s" + std::to_string(i), PatternBytes(20'000 + i));
  test::NginxServer server(certs, dir.path() + "/www");
  auto client = NewHttpClient({.timeout = 30s, .caFile = certs.caFile});
  CancelContext ctx;

  // A large body read a little, then left unread while others come and go.
  auto slow = Fetch(*client, ctx, server.Url("/big.bin"));
  ASSERT_TRUE(slow) << slow.error().message();
  std::vector<char> buf(65536);
  auto first = (*slow)->Read(buf);
  ASSERT_TRUE(first) << first.error().message();
  std::string slowData(buf.data(), first->size);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CancelContext own;
      for (int i = t; i < 16; i += 4) {
        auto resp = Fetch(*client, own, server.Url("/s" + std::to_string(i)));
        if (resp && ReadAll(**resp).data == PatternBytes(20'000 + i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16);
  Body rest = ReadAll(**slow);
  ASSERT_FALSE(rest.error) << rest.error->message();
  EXPECT_TRUE(slowData + rest.data == big);

  // A body announced as large takes a connection of its own, over HTTP/1.1.
  auto req = NewGetRequest(server.Url("/big.bin"));
  req->largeBody = true;
  auto large = client->Get(ctx, *req);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_TRUE(ReadAll(**large).data == big);

  const auto log = server.Log(18);
  ASSERT_EQ(log.size(), 18u);
  std::set<std::string> connections;
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(log[i].protocol, "HTTP/2.0") << log[i].target;
    connections.insert(log[i].connection);
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(log[17].protocol, "HTTP/1.1");
  EXPECT_FALSE(connections.contains(log[17].connection));
}

TEST(HttpClientCompressed, NginxSendsItsGzipFileInThePlaceOfTheFileAskedFor) {
  if (!test::TlsTestingAvailable() || !test::NginxAvailable())
    GTEST_SKIP() << "needs OpenSSL and nginx for a TLS server that serves .gz files";
  TempDir dir;
  auto certs = test::MakeTestCertificates(dir.path());
  const std::string plain = PatternBytes(100'000);
  const std::string gz = test::GzipStored(plain);
  Write(dir.path() + "/www/m.json", plain);
  Write(dir.path() + "/www/m.json.gz", gz);
  test::NginxServer server(certs, dir.path() + "/www");
  auto client = NewHttpClient({.timeout = 30s, .caFile = certs.caFile});
  CancelContext ctx;
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    auto req = NewGetRequest(server.Url("/m.json"));
    ASSERT_TRUE(req);
    req->compressedBody = compressed;
    auto resp = client->Get(ctx, *req);
    ASSERT_TRUE(resp) << resp.error().message();
    Body b = ReadAll(**resp);
    ASSERT_FALSE(b.error) << b.error->message();
    EXPECT_TRUE(b.data == plain);
  }
  const auto log = server.Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bodyBytes, static_cast<int64_t>(gz.size()));  // Its gzip file (gzip_static).
  EXPECT_EQ(log[1].bodyBytes, static_cast<int64_t>(plain.size()));
}
#endif

}  // namespace
}  // namespace tq
