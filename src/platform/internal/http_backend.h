// The portable HTTP core and the library it sits on meet here. The core (http.cpp)
// parses and checks every address, follows redirects and holds the limits; a backend
// (http_curl.cpp, http_winhttp.cpp) only moves the bytes of one exchange: it sends a
// GET for an address already parsed and checked, waits for the final response's
// headers and hands out the body. For http*.cpp only.
#pragma once

#include <algorithm>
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
#include "platform/http.h"

namespace tq::http {

using Clock = std::chrono::steady_clock;

/// The longest a backend waits before it looks at the context again.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(100);
/// The most one read of a body delivers.
inline constexpr size_t kChunk = kLargestBodyRead;
/// The most the header block of one response may hold, counted as its lines.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

/// An absolute address, split for sending.
struct Url {
  std::string scheme;  // Lower case.
  std::string host;    // Without the brackets of an IPv6 literal.
  bool ipv6 = false;
  int port = 0;      // Explicit or the scheme's default (0 when unknown).
  std::string path;  // Path and query, at least "/".

  /// The host as written in an address, with the port when it is not the default.
  std::string Authority() const;
  /// "host:port" (brackets around an IPv6 host), the port always given.
  std::string HostPort() const;
  std::string Text() const;
};

/// Parses an absolute address; the error reads like "missing protocol scheme".
Result<Url> ParseUrl(std::string_view text);

/// `ref` (a Location value) resolved against the address `base`.
Result<std::string> ResolveReference(const Url& base, std::string_view ref);

/// The error of a response whose header block is larger than a backend takes.
Error HeaderTooLarge();

/// When a request must end, and why: the context's cancel and deadline, and the
/// client's own overall limit, counted from the start of the request, or, for the
/// body of a request with a stall limit, the body's progress instead of that limit.
class Limits {
 public:
  Limits(const CancelContext& ctx, std::chrono::milliseconds clientLimit,
         std::optional<StallLimit> stall = std::nullopt,
         std::optional<std::chrono::milliseconds> headersWithin = std::nullopt);

  /// The body has begun (the final response's headers are in) and `bytes` more of it
  /// have arrived; the core calls it, backends never do.
  void BodyProgress(size_t bytes);

  /// The request waited `held` at the client's gate: that time counts towards neither
  /// the client's limit nor the stall window. The core calls it, backends never do.
  void Held(Clock::duration held);

  /// Fails with the error that ends the request now, if any. `inBody` picks the wording
  /// of the client's own time limit.
  Status Check(bool inBody) const;

  /// How long the next wait may last: one slice, or less when a deadline is closer.
  std::chrono::milliseconds Wait() const;

 private:
  const CancelContext& ctx_;
  std::optional<Clock::time_point> ctxDeadline_;
  std::chrono::milliseconds clientLimit_;
  std::optional<Clock::time_point> clientDeadline_;

  std::optional<Clock::time_point> headersDeadline_;  // Until the body begins.
  std::optional<StallLimit> stall_;
  bool bodyBegun_ = false;
  bool inBody_ = false;  // The body has begun, and a stall limit bounds it.
  Clock::time_point windowStart_{};
  int64_t windowBytes_ = 0;
};

/// One GET on the wire, from the final response's headers on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual int StatusCode() const = 0;
  /// The final response's headers, in the order they came.
  virtual const std::vector<HttpHeader>& Headers() const = 0;
  /// The declared content length, or -1.
  virtual int64_t ContentLength() const = 0;
  /// Reads at most min(buf.size(), kChunk) bytes of the body; after the end, {0, true}.
  virtual Result<BodyRead> Read(std::span<char> buf) = 0;
};

/// What a request asks of the body beside its headers (HttpRequest says what each means).
struct BodyWishes {
  bool large = false;
  bool compressed = false;
};

/// Whether the backend decodes the body of `headers`, the final response to a request
/// that asked for a compressed body: then the declared length is the encoded body's,
/// and no length is reported.
bool IsDecoded(const std::vector<HttpHeader>& headers);

class Backend {
 public:
  virtual ~Backend() = default;
  /// Sends a GET for `url` with `headers` and returns once the final response's
  /// headers have arrived. Redirects are not followed. The exchange refers to
  /// `limits`, which must outlive it.
  virtual Result<std::unique_ptr<Exchange>> Open(const Url& url,
                                                 const std::vector<HttpHeader>& headers,
                                                 const Limits& limits, BodyWishes body) = 0;
};

std::shared_ptr<Backend> NewBackend(const HttpClientOptions& options);

}  // namespace tq::http
