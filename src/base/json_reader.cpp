#include "base/json_reader.h"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/parallel.h"
#include "base/utf8_repair.h"

namespace tq {
namespace {

using json_internal::FramePtr;
using json_internal::Scalar;
using json_internal::TypeError;

constexpr int kMaxDepth = 10000;

// The top level of a document: null sets nothing, anything else must fit the target.
class RootFrame : public json_internal::Frame {
 public:
  explicit RootFrame(JsonTarget t) : target_(t) {}

  Status Put(const Scalar& value) override { return target_.Put(value, "the document"); }
  Result<FramePtr> Open(bool isArray) override { return target_.Open(isArray, "the document"); }

 private:
  JsonTarget target_;
};

// A call's argument list: an array whose element i fills targets[i].
class ArgumentsFrame : public json_internal::Frame {
 public:
  explicit ArgumentsFrame(std::span<const JsonTarget> t) : targets_(t) {}

  Status Put(const Scalar& value) override {
    const JsonTarget* slot = TQ_TRY(Next());
    return slot->Put(value, Where());
  }
  Result<FramePtr> Open(bool isArray) override {
    const JsonTarget* slot = TQ_TRY(Next());
    return slot->Open(isArray, Where());
  }

  Status Close() override {
    if (count_ != targets_.size()) return Fail(CountError(std::to_string(count_)));
    return {};
  }

 private:
  Result<const JsonTarget*> Next() {
    if (count_ >= targets_.size()) return Fail(CountError("more"));
    return &targets_[count_++];
  }
  std::string Where() const { return "argument " + std::to_string(count_); }
  Error CountError(const std::string& got) const {
    return Error("expected " + std::to_string(targets_.size()) + " argument(s), got " + got);
  }

  std::span<const JsonTarget> targets_;
  size_t count_ = 0;
};

// Top level for argument lists: only an array is accepted.
class ArgumentsRoot : public json_internal::Frame {
 public:
  explicit ArgumentsRoot(std::span<const JsonTarget> t) : targets_(t) {}

  Status Put(const Scalar& v) override {
    return Fail(TypeError("the arguments", v.Name(), "a list"));
  }
  Result<FramePtr> Open(bool isArray) override {
    if (!isArray) return Fail(TypeError("the arguments", "an object", "a list"));
    return std::make_unique<ArgumentsFrame>(targets_);
  }

 private:
  std::span<const JsonTarget> targets_;
};

// Feeds nlohmann's SAX events into the frames.
class Handler {
 public:
  using Json = nlohmann::json;

  /// `depth`: how deep in its document the value that `root` receives lies.
  explicit Handler(FramePtr root, int depth = 0) : depth_(depth) {
    frames_.push_back(std::move(root));
  }

  const std::optional<Error>& error() const { return error_; }

  // NOLINTBEGIN(readability-identifier-naming): the names nlohmann's SAX interface calls.
  bool null() { return Put({Scalar::Null}); }
  bool boolean(bool v) {
    Scalar s{Scalar::Bool};
    s.b = v;
    return Put(s);
  }
  bool number_integer(Json::number_integer_t v) {
    Scalar s{Scalar::Integer};
    s.i = v;
    return Put(s);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Scalar s{Scalar::Unsigned};
    s.u = v;
    return Put(s);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Put({Scalar::Float}); }
  bool string(Json::string_t& v) {
    Scalar s{Scalar::String};
    s.s = &v;
    return Put(s);
  }
  bool binary(Json::binary_t&) { return Put({Scalar::Null}); }

  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool key(Json::string_t& k) {
    if (skipDepth_ == 0) frames_.back()->Key(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      // Drop the library's "[json.exception.parse_error.101] " prefix.
      std::string_view what = ex.what();
      if (const auto pos = what.find("] ");
          what.starts_with("[json.exception") && pos != std::string_view::npos)
        what.remove_prefix(pos + 2);
      error_ = Error(std::string(what));
    }
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  bool Put(const Scalar& value) {
    if (skipDepth_ > 0) return true;
    return Check(frames_.back()->Put(value));
  }

  bool Open(bool isArray) {
    if (++depth_ > kMaxDepth) return Stop(Error("exceeded max depth of 10000 nested values"));
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    auto child = frames_.back()->Open(isArray);
    if (!child) return Stop(std::move(child.error()));
    if (*child)
      frames_.push_back(std::move(*child));
    else
      skipDepth_ = 1;
    return true;
  }

  bool End() {
    --depth_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    const Status closed = frames_.back()->Close();
    frames_.pop_back();
    return Check(closed);
  }

  bool Check(const Status& s) { return s ? true : Stop(s.error()); }
  bool Stop(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  std::vector<FramePtr> frames_;
  int depth_ = 0;
  int skipDepth_ = 0;  // > 0 while inside a value of an unknown key.
  std::optional<Error> error_;
};

// Stands in for a number too large for a double. The parser refuses such a number
// outright, which would refuse a document for a value under a key that no field
// takes; in its place the parser skips this one there, and every field refuses it as
// a number with a fraction, as it would have refused the number itself.
constexpr std::string_view kOverflowStandIn = "0.5";

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a number token (as JSON writes one) lies beyond the range of a double.
bool OverflowsDouble(std::string_view token) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is too large or too small; the parser takes a tiny number as zero.
  // The decimal exponent tells which: the digits before the point, plus the exponent.
  std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
  const size_t mantissaEnd = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, mantissaEnd);
  int64_t exponent = 0;
  if (mantissaEnd != std::string_view::npos) {
    std::string_view e = digits.substr(mantissaEnd + 1);
    if (e.starts_with('+')) e.remove_prefix(1);
    // An exponent beyond int64_t is as far out as its sign says.
    if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec ==
        std::errc::result_out_of_range)
      exponent = e.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                    : std::numeric_limits<int64_t>::max();
  }
  const size_t integral = mantissa.substr(0, mantissa.find('.')).find_first_not_of('0');
  const int64_t whole = static_cast<int64_t>(integral == std::string_view::npos ? 0
                                             : mantissa.find('.') == std::string_view::npos
                                                 ? mantissa.size() - integral
                                                 : mantissa.find('.') - integral);
  return exponent > -whole;  // whole + exponent > 0, without overflowing
}

// Passes a document through, number tokens too large for a double replaced by
// kOverflowStandIn; text inside strings is never touched. Feeds may cut the document
// anywhere.
class NumberGuard {
 public:
  /// Whether Feed would replace a number of the whole document `text`.
  bool Changes(std::string_view text) {
    std::string scratch;  // One piece's output at a time.
    for (size_t at = 0; at < text.size() && !replaced_; at += 4096) {
      const std::string_view piece = text.substr(at, 4096);
      Feed(piece, at + piece.size() == text.size(), scratch);
      scratch.clear();
    }
    return replaced_;
  }

  /// The next part of the document; `end` when nothing follows it.
  void Feed(std::string_view chunk, bool end, std::string& out) {
    const char* at = chunk.data();
    const char* const stop = at + chunk.size();
    while (at < stop) {
      // Most of a document is text inside strings, which passes through as it is.
      if (inString_ && !escaped_) {
        const char* plain = at;
        while (plain < stop && *plain != '"' && *plain != '\\') ++plain;
        out.append(at, plain);
        at = plain;
        if (at == stop) break;
      }
      Take(*at++, out);
    }
    if (end) FlushNumber(out);
  }

 private:
  void Take(char c, std::string& out) {
    if (inNumber_) {
      if (IsNumberChar(c)) {
        number_ += c;
        return;
      }
      FlushNumber(out);
    }
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        inString_ = false;
      out += c;
      return;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      inNumber_ = true;
      number_.assign(1, c);
      return;
    }
    out += c;
  }

  void FlushNumber(std::string& out) {
    if (!inNumber_) return;
    inNumber_ = false;
    if (OverflowsDouble(number_)) {
      out += kOverflowStandIn;
      replaced_ = true;
    } else {
      out += number_;
    }
  }

  bool replaced_ = false;  // A number has been replaced.
  bool inString_ = false;
  bool escaped_ = false;  // The next character of the string is escaped.
  bool inNumber_ = false;
  std::string number_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

Error BomError() {
  return Error("invalid character U+FEFF (byte-order mark) at the start of the document");
}

// The text as the parser reads it: invalid UTF-8 repaired, numbers too large for a
// double replaced. Most texts need neither and are read as they are; `storage` holds
// one that was changed.
std::string_view Prepared(std::string_view text, std::string& storage) {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  if (repaired.empty() && !NumberGuard().Changes(text)) return text;
  storage.clear();
  storage.reserve(text.size());
  NumberGuard().Feed(text, true, storage);
  return storage;
}

// Parses a prepared text that must be one document (blanks around it allowed).
Status ParsePrepared(std::string_view text, FramePtr root, int depth = 0) {
  Handler handler(std::move(root), depth);
  const bool ok = nlohmann::json::sax_parse(text, &handler, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Fail(handler.error().value_or(Error("invalid JSON")));
  return {};
}

Status Parse(std::string_view text, FramePtr root) {
  if (text.starts_with(kBom)) return Fail(BomError());
  std::string storage;
  return ParsePrepared(Prepared(text, storage), std::move(root));
}

// The document that a ByteSource delivers, piece by piece, with invalid UTF-8 repaired
// and numbers too large for a double replaced as the bytes arrive. A sequence cut by a
// chunk boundary is completed from the next chunk.
class SourceReader {
 public:
  explicit SourceReader(const ByteSource& source) : source_(source) {}

  const std::optional<Error>& error() const { return error_; }
  bool StartsWithBom() {
    while (pending_.size() < kBom.size() && Pull()) {
    }
    return std::string_view(pending_).starts_with(kBom);
  }

  /// The next piece of the document; empty once it has ended.
  std::string_view Next() {
    while (true) {
      repaired_.clear();
      pending_.erase(0, RepairUtf8Chunk(pending_, ended_, repaired_));
      out_.clear();
      guard_.Feed(repaired_, ended_ && pending_.empty(), out_);
      if (!out_.empty()) return out_;
      if (ended_) return {};
      Pull();
    }
  }

 private:
  // Reads one more chunk into pending_; false once the source has ended.
  bool Pull() {
    if (ended_) return false;
    auto chunk = source_();
    if (!chunk) {
      error_ = std::move(chunk.error());
      ended_ = true;
      return false;
    }
    if (chunk->empty()) {
      ended_ = true;
      return false;
    }
    pending_.append(*chunk);
    return true;
  }

  const ByteSource& source_;
  std::string pending_;
  std::string repaired_;
  NumberGuard guard_;
  std::string out_;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The parser's view of a SourceReader: an input iterator over its pieces, which is at
// its end (equal to a default iterator) once the reader has no piece left. The parser
// reads a character at a time, which this keeps to a comparison and an increment.
class SourceIterator {
 public:
  // NOLINTBEGIN(readability-identifier-naming): the names iterator traits look for.
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // NOLINTEND(readability-identifier-naming)

  SourceIterator() = default;
  explicit SourceIterator(SourceReader& reader) : reader_(&reader) {}

  const char& operator*() const { return *at_; }
  SourceIterator& operator++() {
    ++at_;
    return *this;
  }
  // Only ever compared with the end.
  bool operator==(const SourceIterator&) const {
    if (at_ == stop_ && reader_) {
      const std::string_view piece = reader_->Next();
      at_ = piece.data();
      stop_ = at_ + piece.size();
    }
    return at_ == stop_;
  }

 private:
  SourceReader* reader_ = nullptr;
  mutable const char* at_ = nullptr;
  mutable const char* stop_ = nullptr;
};

// Where the parts of a well-formed document lie, found without decoding it: enough to
// cut a long list out of it. Each step gives the position after what it passed, or
// npos for anything it does not take for well-formed JSON (which the parser then judges).
class Layout {
 public:
  explicit Layout(std::string_view text) : text_(text) {}

  size_t SkipBlanks(size_t at) const {
    while (at < text_.size() && IsBlank(text_[at])) ++at;
    return at;
  }

  /// Past the string that starts at `at` (its opening quotation mark): at the first
  /// quotation mark after it that an even number of backslashes comes before (which
  /// then escape one another).
  size_t SkipString(size_t at) const {
    for (size_t from = at + 1;;) {
      const size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return quote;
      size_t escapes = quote;  // The opening quotation mark ends the run at the latest.
      while (text_[escapes - 1] == '\\') --escapes;
      if ((quote - escapes) % 2 == 0) return quote + 1;
      from = quote + 1;
    }
  }

  /// Past the value that starts at `at`.
  size_t SkipValue(size_t at) const {
    if (at >= text_.size()) return std::string_view::npos;
    const char c = text_[at];
    if (c == '"') return SkipString(at);
    if (c != '{' && c != '[') {
      while (at < text_.size() && !IsBlank(text_[at]) && text_[at] != ',' && text_[at] != '}' &&
             text_[at] != ']')
        ++at;
      return at;
    }
    size_t depth = 0;
    while (at < text_.size()) {
      const char d = text_[at];
      if (d == '"') {
        at = SkipString(at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return std::string_view::npos;
  }

  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };

  /// The value of the last member of the top-level object (which the text must start
  /// with, after blanks) whose key matches `key`, and where the object ends.
  std::optional<std::pair<Span, size_t>> LastMember(std::string_view key) const {
    size_t at = SkipBlanks(0);
    if (at >= text_.size() || text_[at] != '{') return std::nullopt;
    std::optional<Span> found;
    at = SkipBlanks(at + 1);
    if (at < text_.size() && text_[at] == '}') return std::nullopt;
    while (at < text_.size() && text_[at] == '"') {
      const size_t keyEnd = SkipString(at);
      if (keyEnd == std::string_view::npos) return std::nullopt;
      const std::string_view name = text_.substr(at + 1, keyEnd - at - 2);
      // An escaped key would need decoding to be matched; the parser does that.
      if (name.find('\\') != std::string_view::npos) return std::nullopt;
      at = SkipBlanks(keyEnd);
      if (at >= text_.size() || text_[at] != ':') return std::nullopt;
      const size_t value = SkipBlanks(at + 1);
      const size_t valueEnd = SkipValue(value);
      if (valueEnd == std::string_view::npos) return std::nullopt;
      if (json_internal::KeyMatches(name, key)) found = Span{value, valueEnd};
      at = SkipBlanks(valueEnd);
      if (at < text_.size() && text_[at] == '}') {
        if (!found) return std::nullopt;
        return std::pair{*found, at + 1};
      }
      if (at >= text_.size() || text_[at] != ',') return std::nullopt;
      at = SkipBlanks(at + 1);
    }
    return std::nullopt;
  }

  /// The elements of the list in `list`.
  std::optional<std::vector<Span>> Elements(Span list) const {
    if (text_[list.begin] != '[') return std::nullopt;
    std::vector<Span> elements;
    size_t at = SkipBlanks(list.begin + 1);
    if (at < list.end && text_[at] == ']') return elements;
    while (at < list.end) {
      const size_t end = SkipValue(at);
      if (end == std::string_view::npos || end > list.end) return std::nullopt;
      elements.push_back({at, end});
      at = SkipBlanks(end);
      if (at < list.end && text_[at] == ']') return elements;
      if (at >= list.end || text_[at] != ',') return std::nullopt;
      at = SkipBlanks(at + 1);
    }
    return std::nullopt;
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::string_view text_;
};

// A list in pieces ("[", its elements, "]") as the parser reads one document.
class PiecesIterator {
 public:
  // NOLINTBEGIN(readability-identifier-naming): the names iterator traits look for.
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // NOLINTEND(readability-identifier-naming)

  PiecesIterator() = default;
  explicit PiecesIterator(std::span<const std::string_view> pieces) : pieces_(pieces) {}

  const char& operator*() const { return *at_; }
  PiecesIterator& operator++() {
    ++at_;
    return *this;
  }
  // Only ever compared with the end.
  bool operator==(const PiecesIterator&) const {
    while (at_ == stop_ && next_ < pieces_.size()) {
      at_ = pieces_[next_].data();
      stop_ = at_ + pieces_[next_].size();
      ++next_;
    }
    return at_ == stop_;
  }

 private:
  std::span<const std::string_view> pieces_;
  mutable size_t next_ = 0;
  mutable const char* at_ = nullptr;
  mutable const char* stop_ = nullptr;
};

// The elements `share` of the list of a document, prepared and decoded as the list
// itself would be, one level inside the document's object. Each element is whole, so
// that what preparing changes (a sequence of bytes, a number) lies inside one.
Status ParseShare(std::string_view text, std::span<const Layout::Span> share, JsonTarget target) {
  std::string storage;
  const std::string_view elements =
      Prepared(text.substr(share.front().begin, share.back().end - share.front().begin), storage);
  const std::string_view pieces[] = {"[", elements, "]"};
  Handler handler(std::make_unique<RootFrame>(target), /*depth=*/1);
  const bool ok = nlohmann::json::sax_parse(PiecesIterator(pieces), PiecesIterator(), &handler,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Fail(handler.error().value_or(Error("invalid JSON")));
  return {};
}

// The shared-out decoding of a document, when its layout allows it: true when it was
// shared out and every part decoded, false when the layout does not allow it, an error
// when a part did not decode. Each part is prepared on its own thread: the layout is the
// same before and after, as preparing changes no byte below 0x80 outside a number.
Result<bool> DecodeShared(std::string_view text, JsonTarget target, std::string_view key,
                          const ListSplit& split, const json_internal::ShareTargets& shareTargets) {
  const Layout layout(text);
  const auto member = layout.LastMember(key);
  if (!member) return false;
  const auto [list, objectEnd] = *member;
  const auto elements = layout.Elements(list);
  if (!elements || elements->size() < std::max<size_t>(split.fromElements, 1)) return false;
  // More shares than threads, so that a thread held up (on a busy machine) holds up
  // only a small one.
  const size_t wanted = split.shares > 0 ? split.shares : ParallelWorkers() * 4;
  const size_t count = std::min(wanted, elements->size());
  const auto share = [&](size_t i) {
    const size_t from = elements->size() * i / count, to = elements->size() * (i + 1) / count;
    return std::span(*elements).subspan(from, to - from);
  };
  std::vector<JsonTarget> targets;
  for (size_t i = 0; i < count; ++i) targets.push_back(shareTargets(i, count, share(i).size()));

  // The rest of the document with the list taken out; the caller puts the shares in.
  const std::string rest = std::string(text.substr(0, list.begin)) + "null" +
                           std::string(text.substr(list.end, objectEnd - list.end));
  std::vector<Status> decoded(count + 1);
  ParallelFor(count + 1, [&](size_t i) {
    if (i == count) {
      std::string storage;
      decoded[i] = ParsePrepared(Prepared(rest, storage), std::make_unique<RootFrame>(target));
      return;
    }
    decoded[i] = ParseShare(text, share(i), targets[i]);
  });
  for (Status& status : decoded)
    if (!status) return Fail(std::move(status.error()));
  return true;
}

// `value` as compact JSON, strings with this code's escapes.
void AppendCompact(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    AppendJsonString(out, value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!std::exchange(first, false)) out += ',';
      AppendJsonString(out, key);
      out += ':';
      AppendCompact(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!std::exchange(first, false)) out += ',';
      AppendCompact(out, element);
    }
    out += ']';
  } else {
    out += value.dump();  // A number, a boolean or null.
  }
}

}  // namespace

std::optional<size_t> JsonValueEnd::Feed(std::string_view piece) {
  if (state_ == State::Ended) return 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::Ended:
      case State::Other: return std::nullopt;
      case State::Before:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        state_ = c == '{' || c == '[' ? State::Inside : State::Other;
        if (state_ == State::Other) return std::nullopt;
        depth_ = 1;
        continue;
      case State::Inside:
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
            continue;
          }
          // Most of a document is text inside strings: on to the first quotation mark
          // or backslash, the one that comes first.
          const size_t quote = std::min(piece.find('"', i), piece.size());
          const size_t escape = piece.substr(0, quote).find('\\', i);
          if (escape != std::string_view::npos) {
            i = escape;
            escaped_ = true;
          } else {
            i = quote;  // The end of the piece when the string goes on past it.
            inString_ = quote == piece.size();
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Ended;
          return i + 1;
        }
        continue;
    }
  }
  return std::nullopt;
}

Result<bool> json_internal::DecodeFirstValueShared(std::string_view text, JsonTarget target,
                                                   std::string_view key, const ListSplit& split,
                                                   const ShareTargets& shares) {
  if (!text.starts_with(kBom)) {
    if (auto shared = DecodeShared(text, target, key, split, shares); shared && *shared)
      return true;
  }
  // Read the ordinary way, which also says what is wrong in the words it always has.
  bool given = false;
  const ByteSource whole = [&]() -> Result<std::string_view> {
    if (std::exchange(given, true)) return std::string_view();
    return text;
  };
  TQ_TRY(DecodeFirstValue(whole, target));
  return false;
}

std::vector<JsonMember> UnknownMembers(std::string_view text,
                                       std::span<const std::string_view> known) {
  if (text.starts_with(kBom)) return {};
  const std::string repaired = RepairUtf8(text);
  const auto document =
      nlohmann::ordered_json::parse(repaired, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return {};
  std::vector<JsonMember> members;
  for (const auto& [key, value] : document.items()) {
    bool matched = false;
    for (std::string_view name : known) matched = matched || json_internal::KeyMatches(key, name);
    if (matched) continue;
    JsonMember member{key, ""};
    AppendCompact(member.value, value);
    members.push_back(std::move(member));
  }
  return members;
}

Status DecodeJson(std::string_view text, JsonTarget target) {
  return Parse(text, std::make_unique<RootFrame>(target));
}

Status DecodeArguments(std::string_view text, std::span<const JsonTarget> targets) {
  return Parse(text, std::make_unique<ArgumentsRoot>(targets));
}

Status DecodeFirstValue(const ByteSource& source, JsonTarget target) {
  SourceReader reader(source);
  if (reader.StartsWithBom()) return Fail(BomError());
  Handler handler(std::make_unique<RootFrame>(target));
  const bool ok = nlohmann::json::sax_parse(SourceIterator(reader), SourceIterator(), &handler,
                                            nlohmann::json::input_format_t::json, /*strict=*/false);
  // A failed read explains a document that ended early better than the parser can.
  if (reader.error()) return Fail(*reader.error());
  if (!ok) return Fail(handler.error().value_or(Error("invalid JSON")));
  return {};
}

}  // namespace tq
