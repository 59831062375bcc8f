#include "base/json_reader.h"

#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>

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
    auto slot = Next();
    if (!slot) return Fail(slot.error());
    return (*slot)->Put(value, Where());
  }
  Result<FramePtr> Open(bool isArray) override {
    auto slot = Next();
    if (!slot) return Fail(slot.error());
    return (*slot)->Open(isArray, Where());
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
      out_.clear();
      pending_.erase(0, RepairUtf8Chunk(pending_, ended_, out_));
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
  std::string out_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace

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
