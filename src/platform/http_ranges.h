// Byte ranges over HTTP: the Range a request asks for, the Content-Range that a 206
// answers with, and the validator that an If-Range sends back so that a changed file
// is answered whole (200) rather than pieced together from two versions.
//
//   request.headers.push_back({"Range", ByteRange{.first = 100}.HeaderValue()});
//   auto range = ParseContentRange(FindHeader(response, "Content-Range").value_or(""));
//   if (!range || range->first != 100) ...;     // Not the continuation asked for.
//   auto validator = RangeValidator(response);  // For the If-Range of the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace tq {

/// The bytes [first, last] of a resource, or from `first` to its end.
struct ByteRange {
  int64_t first = 0;
  std::optional<int64_t> last = std::nullopt;

  /// The value of a Range header: "bytes=FIRST-LAST" or "bytes=FIRST-".
  std::string HeaderValue() const;
};

/// What a Content-Range header says a 206 holds.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;  // The resource's whole length; -1 when the server gave "*".
};

/// Reads "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); nothing for any other text, for
/// LAST before FIRST, and for a TOTAL that LAST does not fit in.
std::optional<ContentRange> ParseContentRange(std::string_view value);

/// The response's ETag when it is strong: not empty and not weak ("W/..."). Only a
/// strong ETag names the exact bytes, so only one may tie ranges of a file together.
std::optional<std::string> StrongETag(const HttpResponse& response);

/// What identifies the response's version of the resource for an If-Range: its strong
/// ETag, else its Last-Modified date; nothing when it has neither.
std::optional<std::string> RangeValidator(const HttpResponse& response);

/// The value of a Range header asking for several ranges at once: "bytes=A-B,C-D".
std::string RangesHeaderValue(std::span<const ByteRange> ranges);

/// The boundary of a "multipart/byteranges" Content-Type (RFC 9110, 14.6); nothing for
/// any other type, and for a boundary that is empty, longer than 70 characters or
/// quoted badly.
std::optional<std::string> ByteRangesBoundary(std::string_view contentType);

/// A multipart/byteranges body read one part at a time, each part as a body of its own:
///
///   ByteRangesBody parts(*response, *ByteRangesBoundary(contentType));
///   const ContentRange range = TQ_TRY(parts.NextPart());
///   ... parts.Read(buf) until it reports the end of the part, then NextPart() again.
///
/// Only the framing is checked (each part opens with the boundary, its headers end, its
/// Content-Range reads); which ranges the parts hold is the caller's to check. Part
/// headers longer than 4 KiB are refused.
class ByteRangesBody final : public HttpResponse {
 public:
  ByteRangesBody(HttpResponse& body, std::string boundary)
      : body_(body), delimiter_("--" + std::move(boundary)) {}

  /// Moves to the next part (the rest of the current one is skipped) and gives its range.
  Result<ContentRange> NextPart();

  /// The part's bytes, up to its end, then {0, true}.
  Result<BodyRead> Read(std::span<char> buf) override;
  int StatusCode() const override { return body_.StatusCode(); }
  /// The current part's length.
  int64_t ContentLength() const override { return left_ < 0 ? -1 : partLength_; }
  const std::vector<HttpHeader>& Headers() const override { return body_.Headers(); }
  void Close() override { body_.Close(); }

 private:
  /// At least `n` bytes buffered past pos_; false when the body ends first.
  Result<bool> Want(size_t n);
  /// The next line (without its CRLF), at most `limit` bytes.
  Result<std::string> Line(size_t limit);

  HttpResponse& body_;
  const std::string delimiter_;
  std::string buffer_;
  size_t pos_ = 0;
  bool ended_ = false;  // The underlying body has reported its end.
  int64_t partLength_ = 0;
  int64_t left_ = -1;  // Bytes of the current part not yet read; -1 before the first.
};

}  // namespace tq
