/*
 * Turns a set of options into the headers and limits of a GET request, and reads response bodies
 * within a byte limit. A caller builds the request, sends it, checks the status with RequireOk()
 * and then reads the body. ReadWholeBody() gathers the pieces that BoundedBody hands out, so both
 * share one way of counting bytes.
 */
#include "update/requests.h"

#include <algorithm>

#include "update/limits.h"

namespace tq {

Result<HttpRequest> NewUpdateRequest(const std::string& url, const UpdateRequestOptions& options) {
  auto request = TQ_TRY(NewGetRequest(url));
  request.headers.push_back({"User-Agent", kUpdateUserAgent});
  if (options.caching == Caching::Bypassed)
    request.headers.push_back({"Cache-Control", "no-cache"});
  request.largeBody = options.largeBody;
  request.compressedBody = options.compressed;
  if (options.body == BodyTime::WhileMoving)
    request.stall = StallLimit{.minBytes = kBodyStallBytes, .window = kBodyStallWindow};
  if (options.range) {
    request.headers.push_back({"Range", options.range->HeaderValue()});
    // Sent only along with a range, since it has no meaning without one.
    if (options.ifRange) request.headers.push_back({"If-Range", *options.ifRange});
  }
  return request;
}

Status RequireOk(const HttpResponse& response, std::string_view what, const std::string& url) {
  if (response.StatusCode() == 200) return {};
  // The address as the caller gave it, but for a password in it.
  return Fail(std::string(what) + " HTTP " + std::to_string(response.StatusCode()) + " from " +
                  WithoutUserInfo(url),
              ErrorKind::HttpStatus);
}

BoundedBody::BoundedBody(HttpResponse& body, size_t limit)
    : body_(body), buffer_(kLargestBodyRead), left_(limit) {}

// The piece points into `buffer_` and is overwritten by the next call. A read of 0 bytes that is
// not the end is repeated, because an empty piece would tell the caller that the body is over.
Result<std::string_view> BoundedBody::Next() {
  while (!ended_ && left_ > 0) {
    auto read =
        TQ_TRY(body_.Read(std::span<char>(buffer_.data(), std::min(left_, buffer_.size()))));
    ended_ = read.end;
    left_ -= read.size;
    if (read.size > 0) return std::string_view(buffer_.data(), read.size);
  }
  cut_ = !ended_;
  return std::string_view();
}

Result<std::string> ReadWholeBody(HttpResponse& body, size_t limit, std::string_view what) {
  // One byte past the limit tells a body that is too large from one that just fits.
  BoundedBody reader(body, limit + 1);
  std::string out;
  for (;;) {
    const std::string_view piece = TQ_TRY_WRAP("reading " + std::string(what), reader.Next());
    if (piece.empty()) break;
    out.append(piece);
  }
  // With a limit of 4096 the reader allows 4097 bytes: a body of 4096 passes, and a 4097th byte
  // fails here.
  if (out.size() > limit)
    return Fail(std::string(what) + " is larger than " + std::to_string(limit) + " bytes",
                ErrorKind::Refused);
  return out;
}

}  // namespace tq
