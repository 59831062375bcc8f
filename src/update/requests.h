// How the update engine talks to its servers. Every request it sends is made here (its
// User-Agent, whether a cache may answer it, what bounds its body, the range it asks
// for), and every body it reads whole is read here, within a bound.
//
//   auto request = TQ_TRY(NewUpdateRequest(url, {.caching = Caching::Bypassed}));
//   auto response = TQ_TRY(client.Get(ctx, request));
//   TQ_TRY(RequireOk(*response, "manifest signature", url));  // "... HTTP 404 from <url>"
//   auto text = TQ_TRY(ReadWholeBody(*response, 4096, "manifest signature"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http.h"
#include "platform/http_ranges.h"

namespace tq {

/// The User-Agent of every request of the update engine.
inline constexpr const char* kUpdateUserAgent = "DIRereziza/0.1.0";

/// Whether a cache on the way may answer the request. The manifest and its signature
/// bypass them ("Cache-Control: no-cache"): a stale one would hide a release.
enum class Caching { Allowed, Bypassed };

/// What ends a body that takes long: the client's overall limit, or (for the files of
/// a release, which may be large) only a stall (limits.h), so that a slow link that
/// keeps moving can finish.
enum class BodyTime { ClientLimit, WhileMoving };

struct UpdateRequestOptions {
  Caching caching = Caching::Allowed;
  BodyTime body = BodyTime::ClientLimit;
  std::optional<ByteRange> range = std::nullopt;
  /// With a range: the validator of the version the range must come from; a server
  /// holding another version answers with all of it (200).
  std::optional<std::string> ifRange = std::nullopt;
  /// The body may be large (see HttpRequest::largeBody).
  bool largeBody = false;
  /// The body may come compressed, and is read decoded (HttpRequest::compressedBody):
  /// the manifest and its signature, which compress well and are never ranges.
  bool compressed = false;
};

/// A GET request of the update engine for `url` (verbatim). Fails, as NewGetRequest
/// does, when the address is not a well-formed absolute URL.
Result<HttpRequest> NewUpdateRequest(const std::string& url,
                                     const UpdateRequestOptions& options = {});

/// Fails with "<what> HTTP <status> from <url>" unless the response's status is 200.
Status RequireOk(const HttpResponse& response, std::string_view what, const std::string& url);

/// A response body read piece by piece, never past `limit` bytes of it: after that
/// many, the reader sees the end.
class BoundedBody {
 public:
  BoundedBody(HttpResponse& body, size_t limit);

  /// The next piece of the body; empty once the body has ended or the limit is reached.
  /// A failed read is passed on as it is.
  Result<std::string_view> Next();
  /// Whether the limit was reached before the body's end was seen.
  bool cut() const { return cut_; }

 private:
  HttpResponse& body_;
  std::vector<char> buffer_;
  size_t left_;
  bool ended_ = false;
  bool cut_ = false;
};

/// A response that passes everything on to the one it wraps: the base of a wrapper that
/// watches some of it (what reads deliver, how they fail).
class ForwardingResponse : public HttpResponse {
 public:
  explicit ForwardingResponse(std::unique_ptr<HttpResponse> inner) : inner_(std::move(inner)) {}

  int StatusCode() const override { return inner_->StatusCode(); }
  int64_t ContentLength() const override { return inner_->ContentLength(); }
  const std::vector<HttpHeader>& Headers() const override { return inner_->Headers(); }
  Result<BodyRead> Read(std::span<char> buf) override { return inner_->Read(buf); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<HttpResponse> inner_;
};

/// The whole body when it holds at most `limit` bytes. Fails with "reading <what>:
/// <cause>" when a read fails, and with "<what> is larger than <limit> bytes".
Result<std::string> ReadWholeBody(HttpResponse& body, size_t limit, std::string_view what);

}  // namespace tq
