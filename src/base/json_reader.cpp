#include "base/json_reader.h"

#include <charconv>
#include <istream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

#include "base/json_writer.h"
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

  explicit Handler(FramePtr root) { frames_.push_back(std::move(root)); }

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
  /// The next part of the document; `end` when nothing follows it.
  void Feed(std::string_view chunk, bool end, std::string& out) {
    for (const char c : chunk) Take(c, out);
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
    if (OverflowsDouble(number_))
      out += kOverflowStandIn;
    else
      out += number_;
  }

  bool inString_ = false;
  bool escaped_ = false;  // The next character of the string is escaped.
  bool inNumber_ = false;
  std::string number_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

Error BomError() {
  return Error("invalid character U+FEFF (byte-order mark) at the start of the document");
}

Status Parse(std::string_view text, FramePtr root) {
  if (text.starts_with(kBom)) return Fail(BomError());
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  std::string guarded;
  NumberGuard().Feed(text, true, guarded);
  text = guarded;
  Handler handler(std::move(root));
  const bool ok = nlohmann::json::sax_parse(text, &handler, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Fail(handler.error().value_or(Error("invalid JSON")));
  return {};
}

// A stream over a ByteSource that repairs invalid UTF-8 as the bytes arrive. A
// sequence cut by a chunk boundary is completed from the next chunk.
class SourceBuffer : public std::streambuf {
 public:
  explicit SourceBuffer(const ByteSource& source) : source_(source) {}

  const std::optional<Error>& error() const { return error_; }
  bool StartsWithBom() {
    while (pending_.size() < kBom.size() && Pull()) {
    }
    return std::string_view(pending_).starts_with(kBom);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (true) {
      repaired_.clear();
      pending_.erase(0, RepairUtf8Chunk(pending_, ended_, repaired_));
      out_.clear();
      guard_.Feed(repaired_, ended_ && pending_.empty(), out_);
      if (!out_.empty()) break;
      if (ended_) return traits_type::eof();
      Pull();
    }
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(*gptr());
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
  SourceBuffer buffer(source);
  if (buffer.StartsWithBom()) return Fail(BomError());
  std::istream stream(&buffer);
  Handler handler(std::make_unique<RootFrame>(target));
  const bool ok = nlohmann::json::sax_parse(stream, &handler, nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  // A failed read explains a document that ended early better than the parser can.
  if (buffer.error()) return Fail(*buffer.error());
  if (!ok) return Fail(handler.error().value_or(Error("invalid JSON")));
  return {};
}

}  // namespace tq
