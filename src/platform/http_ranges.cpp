/*
 * Formats Range headers, parses what answers them, and reads a multipart/byteranges body as a run
 * of separate parts. A caller takes the boundary from the Content-Type, builds the body reader
 * with it, then alternates NextPart(), which checks the framing and sets how many bytes the part
 * holds, with Read(), which hands out that many. Both draw on one buffer that Want() fills and
 * pos_ consumes, so whatever a read brings beyond the current part stays there for the next step.
 * A part ends where its Content-Range length says, not where its data looks like a boundary.
 */
#include "platform/http_ranges.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace tq {
namespace {

/// A whole number of decimal digits only (no sign, no space).
std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t out = 0;
  // from_chars takes a minus sign but no plus sign or leading space, so only the minus has to be
  // refused by hand.
  if (text.empty() || text[0] == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow shows in ec and trailing text in end: "9 " stops one character early and is refused.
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
  // The slash must follow the dash, or the length slash - dash - 1 below would wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = ParseCount(value.substr(0, dash));
  const auto last = ParseCount(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view totalText = value.substr(slash + 1);
  if (totalText == "*") return ContentRange{*first, *last, -1};
  const auto total = ParseCount(totalText);
  // LAST is inclusive, so a total of 199 cannot hold 0-199, which needs 200 bytes.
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

std::string RangesHeaderValue(std::span<const ByteRange> ranges) {
  std::string out = "bytes=";
  for (const ByteRange& range : ranges) {
    // 6 is the length of "bytes=": anything longer already holds a range and needs a comma. The
    // same six characters are cut from each range's own value.
    if (out.size() > 6) out += ",";
    out += range.HeaderValue().substr(6);
  }
  return out;
}

std::optional<std::string> ByteRangesBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (AsciiLower(TrimSpace(contentType.substr(0, semi))) != "multipart/byteranges" ||
      semi == std::string_view::npos)
    return std::nullopt;
  std::string_view params = contentType.substr(semi + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    const std::string_view param = TrimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || AsciiLower(TrimSpace(param.substr(0, eq))) != "boundary")
      continue;
    std::string_view value = TrimSpace(param.substr(eq + 1));
    if (value.starts_with('"')) {
      // A lone quote both starts and ends with one; the size check refuses it and keeps size() - 2
      // from wrapping.
      if (value.size() < 2 || !value.ends_with('"')) return std::nullopt;
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.size() > 70 ||
        std::ranges::any_of(value, [](char c) { return c == '"' || c < ' ' || c > '~'; }))
      return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

Result<bool> ByteRangesBody::Want(size_t n) {
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  while (buffer_.size() - pos_ < n) {
    if (ended_) return false;
    // Drops the consumed bytes before growing, so the buffer does not keep parts already read.
    // This moves pos_, so a position found before a call to Want() is stale after it.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t had = buffer_.size();
    // Makes room for a full read, then trims to what came. Bytes that arrive together with the end
    // still count, because the loop compares sizes before it looks at ended_.
    buffer_.resize(had + kLargestBodyRead);
    const BodyRead read = TQ_TRY(body_.Read(std::span(buffer_).subspan(had)));
    buffer_.resize(had + read.size);
    ended_ = read.end;
  }
  return true;
}

Result<std::string> ByteRangesBody::Line(size_t limit) {
  for (;;) {
    const size_t end = buffer_.find("\r\n", pos_);
    if (end != std::string::npos && end - pos_ <= limit) {
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = end + 2;
      return line;
    }
    // With limit + 1 bytes buffered, the last may be the CR of a line that just fits, its LF still
    // to come. One byte more without a CRLF in reach rules that out.
    if (buffer_.size() - pos_ > limit + 1) return Fail("multipart answer with a line too long");
    if (!TQ_TRY(Want(buffer_.size() - pos_ + 1))) return Fail("multipart answer cut off");
  }
}

Result<ContentRange> ByteRangesBody::NextPart() {
  constexpr size_t kHeaderLimit = 4096;
  // What is left of the current part first, then the CRLF before the delimiter.
  while (left_ > 0) {
    if (!TQ_TRY(Want(1))) return Fail("multipart answer cut off");
    const size_t skip = static_cast<size_t>(std::min<int64_t>(left_, buffer_.size() - pos_));
    pos_ += skip;
    left_ -= static_cast<int64_t>(skip);
  }
  std::string line = TQ_TRY(Line(kHeaderLimit));
  // The first delimiter may come after an empty preamble; later ones follow a CRLF.
  if (line.empty()) line = TQ_TRY(Line(kHeaderLimit));
  if (line == delimiter_ + "--") return Fail("multipart answer ended before the part asked for");
  if (line != delimiter_) return Fail("multipart answer without its boundary");
  std::optional<ContentRange> range;
  // The step runs after a line is read, so it adds that line and its CRLF to the total.
  for (size_t headers = 0;; headers += line.size() + 2) {
    if (headers > kHeaderLimit) return Fail("multipart answer with part headers too long");
    line = TQ_TRY(Line(kHeaderLimit));
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A repeated Content-Range replaces the earlier one, even with nothing when it does not parse.
    if (colon != std::string::npos &&
        AsciiLower(TrimSpace(std::string_view(line).substr(0, colon))) == "content-range")
      range = ParseContentRange(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  if (!range) return Fail("multipart answer's part without a Content-Range");
  // Both ends count: 0-4 is 5 bytes.
  partLength_ = range->last - range->first + 1;
  left_ = partLength_;
  return *range;
}

Result<BodyRead> ByteRangesBody::Read(std::span<char> buf) {
  // Covers a finished part (0) as well as the time before the first NextPart() (-1).
  if (left_ <= 0) return BodyRead{0, true};
  if (pos_ == buffer_.size()) {
    if (!TQ_TRY(Want(1))) return Fail("multipart answer cut off");
  }
  // The bound by left_ keeps the read off the CRLF and delimiter after the part, which NextPart()
  // has to find.
  const size_t n =
      std::min({buf.size(), buffer_.size() - pos_, static_cast<size_t>(left_), kLargestBodyRead});
  std::copy_n(buffer_.data() + pos_, n, buf.data());
  pos_ += n;
  left_ -= static_cast<int64_t>(n);
  return BodyRead{n, left_ == 0};
}

}  // namespace tq
