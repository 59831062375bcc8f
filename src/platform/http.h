// A small HTTP(S) client: GET only, redirects followed (at most 10 in a row), http and
// https only (for the first request and every redirect), never from https back to http,
// certificates always verified, no cookies kept, a compressed body asked for only where
// a request says so (any other body is handed out as it came), connections reused
// between requests of one client,
// HTTP/2 where a server offers it (so that requests to one host share a connection),
// HTTP/1.1 otherwise.
// One client may be used from several threads at once. The rules are the same on
// every platform; only the library that moves the bytes differs.
//
//   auto request = NewGetRequest("https://example.org/releases/manifest.json");
//   request->headers.push_back({"User-Agent", "tq/1.0"});
//   auto response = client->Get(ctx, *request);      // Headers are in.
//   auto etag = FindHeader(**response, "ETag");
//   (*response)->Read(buffer);                        // Until BodyRead::end.
//
// A request ends when the sooner of the client's overall limit and the context's
// deadline passes, or within about 100 ms of the context being cancelled. The limit
// covers connecting, redirects and reading the whole body. Every request and every read
// of a body passes the client's gate (transfer_gate.h): its pause and its speed limit
// hold all of the client's transfers together, and the time spent there counts towards
// none of a request's own limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/transfer_gate.h"

namespace tq {

struct HttpHeader {
  std::string name;
  std::string value;
};

/// A body bounded by its progress rather than by time: the request fails when fewer
/// than `minBytes` of the body arrive within any `window`.
struct StallLimit {
  int64_t minBytes = 0;
  std::chrono::milliseconds window{0};
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  /// When set, the client's overall limit ends the request only until the final
  /// response's headers are in; the body then takes as long as it keeps moving. The
  /// context's deadline and cancellation still apply throughout.
  std::optional<StallLimit> stall = {};
  /// When set, the wait for the final response's headers (connecting and redirects
  /// included) ends after this long, sooner than the client's overall limit would end
  /// it: a caller with somewhere else to go need not wait that long for a silent host.
  std::optional<std::chrono::milliseconds> headersWithin = {};
  /// The body is expected to be large. Where transfers to a host share one HTTP/2
  /// connection, such a body may take a connection of its own instead, on which a
  /// reader that stops reading for a while holds nothing back in memory.
  bool largeBody = false;
  /// The server may send the body compressed (Accept-Encoding: gzip and deflate, and
  /// what else the platform's library decodes): it is handed out decoded, and the
  /// response then declares no length (the encoded body's says nothing of it).
  bool compressedBody = false;
};

/// A GET request for `url`; fails when the address is not a well-formed absolute URL
/// (the scheme and the host are checked only when the request is sent). The address's
/// user information is never sent, and never named by an error (WithoutUserInfo).
Result<HttpRequest> NewGetRequest(const std::string& url);

/// `address` without the user name and password before its host. A password may hold
/// an unencoded "#", "?" or "/" that ends the host part early: a ":" followed by
/// something that is no port number and later an "@" also mark user information, so
/// that "http://alice:pa#ss@host/" becomes "http://host/".
std::string WithoutUserInfo(std::string_view address);

/// The most that one HttpResponse::Read delivers, whatever room it is given.
inline constexpr size_t kLargestBodyRead = 65536;

/// What one read of a response body delivered.
struct BodyRead {
  size_t size = 0;   // Bytes placed in the buffer.
  bool end = false;  // This read reached the end of the body (it may still carry bytes).
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int StatusCode() const = 0;
  /// The declared content length, or -1 when the response declares none.
  virtual int64_t ContentLength() const = 0;
  /// The final response's headers, in the order they came.
  virtual const std::vector<HttpHeader>& Headers() const = 0;
  /// Reads at most min(buf.size(), kLargestBodyRead) bytes of the body. After the end has been
  /// reported, further reads return {0, true}.
  virtual Result<BodyRead> Read(std::span<char> buf) = 0;
  /// Releases the connection; further reads fail. Also done by the destructor.
  virtual void Close() = 0;
};

/// The value of the first of the response's headers called `name` (any letter case).
std::optional<std::string> FindHeader(const HttpResponse& response, std::string_view name);

struct HttpClientOptions {
  /// Overall limit of each request; zero means none.
  std::chrono::milliseconds timeout{0};
  /// A CA bundle to trust instead of the system's (tests use it for their own
  /// certificate). Empty means the system's.
  std::string caFile;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends the request and returns once the final response's headers have arrived.
  /// `ctx` must outlive the response.
  virtual Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                                    const HttpRequest& request) = 0;
  /// The gate that every request and every body read of this client passes.
  virtual TransferGate& Gate() = 0;
};

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

}  // namespace tq
