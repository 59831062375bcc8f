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
#include <string>
#include <string_view>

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

}  // namespace tq
