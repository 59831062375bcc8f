#include "platform/http_ranges.h"

#include <charconv>

namespace tq {
namespace {

/// A whole number of decimal digits only (no sign, no space).
std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t out = 0;
  if (text.empty() || text[0] == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string ByteRange::HeaderValue() const {
  return "bytes=" + std::to_string(first) + "-" + (last ? std::to_string(*last) : "");
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = ParseCount(value.substr(0, dash));
  const auto last = ParseCount(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view totalText = value.substr(slash + 1);
  if (totalText == "*") return ContentRange{*first, *last, -1};
  const auto total = ParseCount(totalText);
  if (!total || *total <= *last) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::optional<std::string> StrongETag(const HttpResponse& response) {
  auto etag = FindHeader(response, "ETag");
  if (!etag || etag->empty() || etag->starts_with("W/")) return std::nullopt;
  return etag;
}

std::optional<std::string> RangeValidator(const HttpResponse& response) {
  if (auto etag = StrongETag(response)) return etag;
  auto modified = FindHeader(response, "Last-Modified");
  if (!modified || modified->empty()) return std::nullopt;
  return modified;
}

}  // namespace tq
