/*
 * Converts records to JSON text and fills records from JSON, with one Fields function per record
 * driving both directions by calling a visitor with each key and member. Writing walks that list
 * and appends to a string. Reading passes the parser's SAX events to a stack of frames, whose top
 * frame takes the next value and stores it in a member or opens a nested frame. Text in memory is
 * repaired to valid UTF-8 before parsing, while a chunked source is repaired as the parser pulls
 * bytes. Nothing is rolled back, so members set before an error keep their new values.
 */
#include "base/json.h"

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <type_traits>

#include "base/strings.h"

namespace tq {
namespace {

// ---------------------------------------------------------------------------------
// The field lists: one place that names every key, in the order it is written.

enum class Omit { Never, WhenEmpty };

// Admits the const and the mutable form of a record, so the Writer's const reference and the
// reader's mutable one go through the same list.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// A call's position matters beyond output order: ObjectFrame remembers a field by its index and
// walks the list again to reach it, so a list must make the same calls in the same order on every
// run.
template <RecordOf<Config> R, class V>
void Fields(R& r, V&& v) {
  v("d2Dir", r.D2Dir);
  v("skipToBNet", r.SkipToBNet);
  v("windowed", r.Windowed);
  v("noSound", r.NoSound);
  v("localServer", r.LocalServer);
  // Omit affects writing only; the visitors used for reading accept the argument and ignore it.
  // Text without the key leaves the member as it was.
  v("manifestUrl", r.ManifestURL, Omit::WhenEmpty);
}

template <RecordOf<ValidationResult> R, class V>
void Fields(R& r, V&& v) {
  v("valid", r.Valid);
  v("dir", r.Dir);
  v("missing", r.Missing);
}

template <RecordOf<RealmStatus> R, class V>
void Fields(R& r, V&& v) {
  v("online", r.Online);
  v("host", r.Host);
  v("port", r.Port);
  v("latencyMs", r.LatencyMs);
  v("error", r.Error, Omit::WhenEmpty);
}

template <RecordOf<NewsItem> R, class V>
void Fields(R& r, V&& v) {
  v("date", r.Date);
  v("title", r.Title);
  v("summary", r.Summary);
}

template <RecordOf<LauncherState> R, class V>
void Fields(R& r, V&& v) {
  v("config", r.Config);
  v("validation", r.Validation);
  v("status", r.Status);
  v("version", r.Version);
  v("news", r.News, Omit::WhenEmpty);
}

template <RecordOf<ActionResult> R, class V>
void Fields(R& r, V&& v) {
  v("ok", r.OK);
  v("version", r.Version, Omit::WhenEmpty);
  v("message", r.Message, Omit::WhenEmpty);
  v("error", r.Error, Omit::WhenEmpty);
  v("news", r.News, Omit::WhenEmpty);
}

template <RecordOf<UpdateSummary> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("updated", r.Updated);
  v("upToDate", r.UpToDate);
  v("upToDateOk", r.UpToDateOk);
}

template <RecordOf<ProgressEvent> R, class V>
void Fields(R& r, V&& v) {
  v("stage", r.Stage);
  v("file", r.File);
  v("downloaded", r.Downloaded);
  v("total", r.Total);
  v("percent", r.Percent);
  v("message", r.Message);
}

template <RecordOf<ManifestFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("url", r.URL);
  v("sha256", r.SHA256);
  v("size", r.Size);
  v("chunks", r.Chunks, Omit::WhenEmpty);
}

template <RecordOf<Manifest> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("publishedAt", r.PublishedAt);
  v("news", r.News);
  v("files", r.Files);
}

// Tests whether a Fields overload accepts T. The overloads sit in an unnamed namespace, which
// argument-dependent lookup does not search, so a new field list has to be declared above this
// point to be found.
template <class T>
concept Record = requires(T& r) {
  Fields(r, [](auto&&...) {});
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------
// Writing.

class Writer {
 public:
  explicit Writer(JsonStyle style) : indented_(style == JsonStyle::Indented) {}

  // Moves the text out, so a Writer serves for one document.
  std::string Take() { return std::move(out_); }

  void Value(const std::string& v) { AppendJsonString(out_, v); }
  void Value(bool v) { out_ += v ? "true" : "false"; }
  // Integer members have to be exactly int64_t: a plain int converts equally well to bool and
  // int64_t, and the call would be ambiguous.
  void Value(int64_t v) { out_ += std::to_string(v); }

  template <class T>
  void Value(const std::vector<T>& list) {
    // A list that was never filled is written as null.
    if (list.empty()) {
      out_ += "null";
      return;
    }
    out_ += '[';
    // The depth rises before the elements and falls before the closing bracket, so the bracket
    // lines up with the line that opened the list. An indented list of 1 and 2 at depth 0 gives
    // "[", "  1,", "  2", "]" on four lines.
    ++depth_;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      NewLine();
      Value(list[i]);
    }
    --depth_;
    NewLine();
    out_ += ']';
  }

  template <Record T>
  void Value(const T& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    // The default for omit lets a field list call the visitor with two or three arguments.
    Fields(record, [&](std::string_view key, const auto& member, Omit omit = Omit::Never) {
      // Leaving before the comma is written means a dropped field, even the first one, leaves no
      // stray separator.
      if (omit == Omit::WhenEmpty && IsEmpty(member)) return;
      if (!first) out_ += ',';
      first = false;
      NewLine();
      AppendJsonString(out_, key);
      out_ += indented_ ? ": " : ":";
      Value(member);
    });
    --depth_;
    // When no field was written, the braces stay together as {} in the indented style too.
    if (!first) NewLine();
    out_ += '}';
  }

 private:
  // Only members that have empty() can count as empty; a false or a 0 is written even under
  // WhenEmpty.
  template <class M>
  static bool IsEmpty(const M& member) {
    if constexpr (requires { member.empty(); })
      return member.empty();
    else
      return false;
  }

  // Adds nothing in compact style. At depth 2 the indented style adds a line break and four
  // spaces, so callers must adjust depth_ first.
  void NewLine() {
    if (!indented_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  std::string out_;
  bool indented_;
  int depth_ = 0;
};

template <class T>
std::string Write(const T& value, JsonStyle style) {
  Writer w(style);
  w.Value(value);
  return w.Take();
}

// ---------------------------------------------------------------------------------
// Reading.

constexpr int kMaxDepth = 10000;

// Keys match without regard to letter case: ASCII letters fold, and so do the two
// characters outside ASCII whose case folding reaches an ASCII letter (KELVIN SIGN and
// LATIN SMALL LETTER LONG S).
bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    // The key ran out before the name did, as with "por" against "port".
    if (i >= key.size()) return false;
    char got = key[i];
    // compare stops at the end of key, so a cut-off sequence is simply unequal. A match consumes
    // three bytes of key for a single letter of name.
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      got = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      got = 's';
      i += 2;
    } else {
      if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
      ++i;
    }
    // Names from the field lists contain capitals too, as in "skipToBNet", so both sides are
    // folded.
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (got != want) return false;
  }
  // The whole key must be used up; otherwise "ports" would match "port".
  return i == key.size();
}

// One scalar JSON value as the SAX parser delivers it.
struct Scalar {
  // Tells which of the value members below is meaningful; the others keep their defaults.
  enum Kind { Null, Bool, Integer, Unsigned, Float, String } kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  // Points at the parser's own string and is valid only during the callback. Assign may move the
  // contents out.
  std::string* s = nullptr;

  const char* Name() const {
    switch (kind) {
      case Null: return "null";
      case Bool: return "a boolean";
      case Integer:
      case Unsigned: return "a number";
      case Float: return "a number";
      case String: return "a string";
    }
    return "a value";
  }
};

// Builds the shared wording for mismatches. With "a string", "the document" and "an object" it
// reads: cannot read a string as the document (expected an object).
Error TypeError(std::string_view where, const char* got, const char* want) {
  return Error(std::string("cannot read ") + got + " as " + std::string(where) + " (expected " +
               want + ")");
}

struct Frame;
using FramePtr = std::unique_ptr<Frame>;

// A position that receives JSON values: an object being filled, a list being filled,
// or the top level.
struct Frame {
  // Frames are destroyed through FramePtr, a pointer to this base, so the destructor must be
  // virtual.
  virtual ~Frame() = default;
  virtual void Key(std::string_view) {}
  virtual Status Put(const Scalar& value) = 0;
  /// A nested object or array starts here; a null frame means "skip it".
  virtual Result<FramePtr> Open(bool isArray) = 0;
  // Runs when the object or array ends. ArgumentsFrame uses it to notice missing elements, which
  // no single value can reveal.
  virtual Status Close() { return {}; }
};

// How one member receives a value.
Status Assign(std::string& m, const Scalar& v, std::string_view where) {
  // Null is accepted and leaves the member alone, so a default set by the caller survives.
  if (v.kind == Scalar::Null) return {};
  if (v.kind != Scalar::String) return std::unexpected(TypeError(where, v.Name(), "a string"));
  m = std::move(*v.s);
  return {};
}

Status Assign(bool& m, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  if (v.kind != Scalar::Bool) return std::unexpected(TypeError(where, v.Name(), "true or false"));
  m = v.b;
  return {};
}

Status Assign(int64_t& m, const Scalar& v, std::string_view where) {
  switch (v.kind) {
    case Scalar::Null: return {};
    case Scalar::Integer: m = v.i; return {};
    // The parser delivers non-negative whole numbers as unsigned and negative ones as signed, so
    // an ordinary 5 arrives here.
    case Scalar::Unsigned:
      // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast and is
      // refused.
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(
            Error("number " + std::to_string(v.u) + " is out of range for " + std::string(where)));
      m = static_cast<int64_t>(v.u);
      return {};
    // The notation decides, not the value: 1.0 and 1e3 are refused although both are whole.
    case Scalar::Float:
      return std::unexpected(
          TypeError(where, "a number with a fraction or an exponent", "a whole number"));
    default: return std::unexpected(TypeError(where, v.Name(), "a whole number"));
  }
}

template <class T>
concept Composite = Record<T> || IsList<T>::value;

// Scalars cannot fill a record or list, except that null keeps the present content. For a list
// this differs from [], which empties it through ListFrame.
template <Composite T>
Status Assign(T&, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  return std::unexpected(TypeError(where, v.Name(), IsList<T>::value ? "a list" : "an object"));
}

// Declared ahead because the frames call it for nested members while it creates those frames
// itself.
template <class T>
Result<FramePtr> Open(T& member, bool isArray, std::string_view where);

template <Record T>
struct ObjectFrame : Frame {
  explicit ObjectFrame(T& r) : record(r) {}

  void Key(std::string_view key) override {
    // Cleared for each key, so an unknown key cannot send its value to the previously matched
    // field.
    pending = -1;
    int index = 0;
    Fields(record, [&](std::string_view name, auto&, Omit = Omit::Never) {
      // The first matching field wins. For RealmStatus the key "PORT" gives index 2, after online
      // and host.
      if (pending < 0 && KeyMatches(key, name)) pending = index;
      ++index;
    });
  }

  Status Put(const Scalar& value) override {
    Status result;
    int index = 0;
    Fields(record, [&](std::string_view name, auto& member, Omit = Omit::Never) {
      // With pending at -1 no index matches, result stays a success and the value is dropped. A
      // repeated key assigns again, so a later non-null scalar replaces the earlier one.
      if (index++ == pending) result = Assign(member, value, Where(name));
    });
    return result;
  }

  Result<FramePtr> Open(bool isArray) override {
    // The null frame remains when no field matches, which tells Handler to skip the nested value.
    Result<FramePtr> result = FramePtr();
    int index = 0;
    Fields(record, [&](std::string_view name, auto& member, Omit = Omit::Never) {
      // The qualification is needed because this class's own Open hides the free function
      // template.
      if (index++ == pending) result = tq::Open(member, isArray, Where(name));
    });
    return result;
  }

  static std::string Where(std::string_view name) { return "\"" + std::string(name) + "\""; }

  T& record;
  int pending = -1;  // The field the next value belongs to; -1 for an unknown key.
};

template <class T>
struct ListFrame : Frame {
  // Clearing here makes a list in the document replace existing elements instead of adding to
  // them, also when the key occurs twice.
  ListFrame(std::vector<T>& l, std::string w) : list(l), where(std::move(w)) { list.clear(); }

  // The element is added before the value is examined, so a null in the array still yields one
  // default-constructed element.
  Status Put(const Scalar& value) override { return Assign(list.emplace_back(), value, where); }
  Result<FramePtr> Open(bool isArray) override {
    // The nested frame keeps a reference into the vector. That holds because the next element is
    // added only after this frame has closed, so no reallocation happens while it is in use.
    return tq::Open(list.emplace_back(), isArray, where);
  }

  std::vector<T>& list;
  std::string where;
};

template <class T>
Result<FramePtr> Open(T& member, bool isArray, std::string_view where) {
  const char* got = isArray ? "a list" : "an object";
  // The member's type picks the branch at compile time; the shape found in the document is then
  // checked against it.
  if constexpr (Record<T>) {
    if (isArray) return std::unexpected(TypeError(where, got, "an object"));
    return std::make_unique<ObjectFrame<T>>(member);
  } else if constexpr (IsList<T>::value) {
    if (!isArray) return std::unexpected(TypeError(where, got, "a list"));
    return std::make_unique<ListFrame<typename T::value_type>>(member, std::string(where));
  } else {
    // Strings, booleans and numbers cannot hold a nested value, so this branch only chooses the
    // wording of the error.
    const char* want = std::is_same_v<T, std::string> ? "a string"
                       : std::is_same_v<T, bool>      ? "true or false"
                                                      : "a whole number";
    return std::unexpected(TypeError(where, got, want));
  }
}

// The top level of a document: null sets nothing, anything else must fit the target.
struct RootFrame : Frame {
  explicit RootFrame(JsonTarget t) : target(t) {}

  Status Put(const Scalar& value) override {
    // The target is a variant of pointers; visiting it selects the Assign overload for the
    // pointed-to type. The pointer is dereferenced unchecked, so it must not be null.
    return std::visit([&](auto* r) { return Assign(*r, value, "the document"); }, target);
  }
  Result<FramePtr> Open(bool isArray) override {
    return std::visit([&](auto* r) { return tq::Open(*r, isArray, "the document"); }, target);
  }

  JsonTarget target;
};

// A call's argument list: an array whose element i fills targets[i].
struct ArgumentsFrame : Frame {
  // Keeps a view, so the caller's array of targets must outlive the parse.
  explicit ArgumentsFrame(std::span<const JsonTarget> t) : targets(t) {}

  Status Put(const Scalar& value) override {
    // Taking the slot first also advances count, so Where names the first element "argument 1". A
    // null element uses up its slot but leaves its target unchanged.
    auto slot = Next();
    if (!slot) return std::unexpected(slot.error());
    return std::visit([&](auto* r) { return Assign(*r, value, Where()); }, **slot);
  }
  Result<FramePtr> Open(bool isArray) override {
    auto slot = Next();
    if (!slot) return std::unexpected(slot.error());
    return std::visit([&](auto* r) { return tq::Open(*r, isArray, Where()); }, **slot);
  }
  Status Close() override {
    // Catches too few elements; too many already failed in Next. Two elements for three targets
    // give "expected 3 argument(s), got 2".
    if (count != targets.size()) return std::unexpected(CountError(std::to_string(count)));
    return {};
  }

  Result<const JsonTarget*> Next() {
    if (count >= targets.size()) return std::unexpected(CountError("more"));
    return &targets[count++];
  }
  std::string Where() const { return "argument " + std::to_string(count); }
  Error CountError(const std::string& got) const {
    return Error("expected " + std::to_string(targets.size()) + " argument(s), got " + got);
  }

  std::span<const JsonTarget> targets;
  size_t count = 0;
};

// Top level for argument lists: only an array is accepted.
struct ArgumentsRoot : Frame {
  explicit ArgumentsRoot(std::span<const JsonTarget> t) : targets(t) {}
  // Unlike RootFrame, this refuses null as well: a call without arguments has to send [].
  Status Put(const Scalar& v) override {
    return std::unexpected(TypeError("the arguments", v.Name(), "a list"));
  }
  Result<FramePtr> Open(bool isArray) override {
    if (!isArray) return std::unexpected(TypeError("the arguments", "an object", "a list"));
    return std::make_unique<ArgumentsFrame>(targets);
  }
  std::span<const JsonTarget> targets;
};

// Feeds nlohmann's SAX events into the frames.
class Handler {
 public:
  using json = nlohmann::json;

  // The root frame stays at the bottom of the stack for the whole parse, so frames_.back() has a
  // frame even between top-level events.
  explicit Handler(FramePtr root) { frames_.push_back(std::move(root)); }

  const std::optional<Error>& error() const { return error_; }

  // Returning false from a callback makes the parser stop, which is how a frame's error ends the
  // parse.
  bool null() { return Put({Scalar::Null}); }
  bool boolean(bool v) {
    Scalar s{Scalar::Bool};
    s.b = v;
    return Put(s);
  }
  bool number_integer(json::number_integer_t v) {
    Scalar s{Scalar::Integer};
    s.i = v;
    return Put(s);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Scalar s{Scalar::Unsigned};
    s.u = v;
    return Put(s);
  }
  // The number itself is dropped, since no Assign overload accepts a fraction; the kind is enough
  // for the error.
  bool number_float(json::number_float_t, const json::string_t&) { return Put({Scalar::Float}); }
  bool string(json::string_t& v) {
    Scalar s{Scalar::String};
    s.s = &v;
    return Put(s);
  }
  // JSON text has no binary values, but the parser's SAX interface requires the callback.
  bool binary(json::binary_t&) { return Put({Scalar::Null}); }

  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool key(json::string_t& k) {
    // Keys inside a skipped value must not reach the top frame, which belongs to an enclosing
    // object and would match them against its own fields.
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

 private:
  bool Put(const Scalar& value) {
    if (skipDepth_ > 0) return true;
    return Check(frames_.back()->Put(value));
  }

  bool Open(bool isArray) {
    // Counts skipped levels as well, so deep nesting under an unknown key meets the same limit.
    // Level 10000 is accepted and level 10001 fails.
    if (++depth_ > kMaxDepth) return Fail(Error("exceeded max depth of 10000 nested values"));
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    auto child = frames_.back()->Open(isArray);
    if (!child) return Fail(std::move(child.error()));
    if (*child)
      frames_.push_back(std::move(*child));
    else
      skipDepth_ = 1;
    return true;
  }

  bool End() {
    --depth_;
    // Undoes one skipped level without touching the stack. For an unknown key holding [[1]],
    // skipDepth_ goes 1, 2, 1, 0, and the next key is matched again.
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    // Close must run while the frame still exists, so its result is kept across the pop.
    const Status closed = frames_.back()->Close();
    frames_.pop_back();
    return Check(closed);
  }

  bool Check(const Status& s) { return s ? true : Fail(s.error()); }
  bool Fail(Error e) {
    // The first error is the one reported; later ones do not overwrite it.
    if (!error_) error_ = std::move(e);
    return false;
  }

  // While no step has failed, depth_ equals the frames above the root plus skipDepth_.
  std::vector<FramePtr> frames_;
  int depth_ = 0;
  int skipDepth_ = 0;  // > 0 while inside a value of an unknown key.
  std::optional<Error> error_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

Error BomError() {
  return Error("invalid character U+FEFF (byte-order mark) at the start of the document");
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // Utf8SequenceLength yields 0 where no valid sequence starts, so advancing by it without this
    // check would loop forever.
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Status Parse(std::string_view text, FramePtr root) {
  // The parser would silently skip a byte-order mark, so it has to be refused before parsing.
  if (text.starts_with(kBom)) return std::unexpected(BomError());
  // Declared outside the branch because text may point into it until the parse has finished. Valid
  // input is parsed without a copy.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  Handler handler(std::move(root));
  // Strict mode makes anything but whitespace after the value an error.
  const bool ok = nlohmann::json::sax_parse(text, &handler, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return std::unexpected(handler.error().value_or(Error("invalid JSON")));
  return {};
}

// A stream over a ByteSource that repairs invalid UTF-8 as the bytes arrive. A
// sequence cut by a chunk boundary is completed from the next chunk.
class SourceBuffer : public std::streambuf {
 public:
  // Only a reference is kept, so the source must outlive the buffer.
  explicit SourceBuffer(const ByteSource& source) : source_(source) {}

  const std::optional<Error>& error() const { return error_; }
  bool StartsWithBom() {
    // Chunks may be shorter than the mark, so this pulls until three bytes are there or the source
    // ends. The bytes stay in pending_ and still reach the parser.
    while (pending_.size() < kBom.size() && Pull()) {
    }
    return std::string_view(pending_).starts_with(kBom);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (true) {
      // Emitting comes before pulling because StartsWithBom may already have filled pending_. Once
      // the source has ended, one more pass flushes a cut-off sequence as replacement characters
      // before end of file is reported.
      Emit();
      if (!out_.empty()) break;
      if (ended_) return traits_type::eof();
      Pull();
    }
    // The read area points straight into out_, which is rewritten only after the parser has
    // consumed all of it.
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Reads one more chunk into pending_; false once the source has ended.
  bool Pull() {
    if (ended_) return false;
    auto chunk = source_();
    if (!chunk) {
      // The error is stored because a streambuf can only signal end of file; DecodeFirstValue asks
      // for it afterwards.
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

  // Moves the complete part of pending_ into out_, repairing invalid bytes; an
  // incomplete sequence at the very end stays pending.
  void Emit() {
    out_.clear();
    size_t i = 0;
    // This view points into pending_, so nothing may be erased until the loop is done.
    const std::string_view p(pending_);
    while (i < p.size()) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        size_t j = i;
        while (j < p.size() && static_cast<unsigned char>(p[j]) < 0x80) ++j;
        out_.append(p.substr(i, j - i));
        i = j;
        continue;
      }
      const size_t n = Utf8SequenceLength(p.substr(i));
      if (n > 0) {
        out_.append(p.substr(i, n));
        i += n;
      } else if (!ended_ && CouldComplete(p.substr(i))) {
        break;
      } else {
        // One replacement stands for one bad byte, as in RepairUtf8, so a final E2 82 becomes two
        // of them.
        out_.append(kReplacement);
        ++i;
      }
    }
    pending_.erase(0, i);
  }

  // True when `tail` is a proper prefix of some valid sequence.
  static bool CouldComplete(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    // Bytes from 0x80 to 0xC1 cannot start a valid sequence. A tail already as long as its lead
    // byte asks for is invalid, not incomplete.
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (want == 0 || tail.size() >= want) return false;
    std::string probe(tail);
    if (probe.size() > 1) {
      // 0x80 is allowed as any third or fourth byte, so padding with it tests just the bytes
      // present: E2 82 becomes E2 82 80.
      probe.append(want - probe.size(), '\x80');
      return Utf8SequenceLength(probe) == want;
    }
    // The second byte's allowed range depends on the lead byte: try them all.
    for (int second = 0x80; second <= 0xBF; ++second) {
      probe.assign(tail);
      probe += static_cast<char>(second);
      probe.append(want - probe.size(), '\x80');
      if (Utf8SequenceLength(probe) == want) return true;
    }
    return false;
  }

  const ByteSource& source_;
  std::string pending_;
  std::string out_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(text.substr(i));
      if (n == 0) {
        // An invalid byte becomes an escape, so the output stays valid UTF-8, and scanning resumes
        // at the next byte.
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && text[i] == '\xE2' && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, so
        // they are written as escapes.
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaping these three keeps text such as </script> from appearing literally when the JSON
      // is placed in HTML; a JSON reader decodes the same characters.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  // Only a first estimate, since each invalid byte grows into three.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// These overloads instantiate Write for each record, so the templates stay private here. A new
// record needs a field list and an overload.
std::string ToJson(const Config& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const ValidationResult& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const RealmStatus& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const NewsItem& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const LauncherState& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const ActionResult& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const UpdateSummary& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const ProgressEvent& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const ManifestFile& v, JsonStyle s) { return Write(v, s); }
std::string ToJson(const Manifest& v, JsonStyle s) { return Write(v, s); }

Status DecodeJson(std::string_view text, JsonTarget target) {
  // The target must stay alive during the call, and after an error it may be partly filled.
  return Parse(text, std::make_unique<RootFrame>(target));
}

Status DecodeArguments(std::string_view text, std::span<const JsonTarget> targets) {
  return Parse(text, std::make_unique<ArgumentsRoot>(targets));
}

Status DecodeFirstValue(const ByteSource& source, JsonTarget target) {
  SourceBuffer buffer(source);
  // A read failure during this check merely gives false here and is reported after the parse.
  if (buffer.StartsWithBom()) return std::unexpected(BomError());
  std::istream stream(&buffer);
  Handler handler(std::make_unique<RootFrame>(target));
  // Non-strict parsing stops after the first value and ignores what follows, though bytes of it
  // may already have been taken from the source.
  const bool ok = nlohmann::json::sax_parse(stream, &handler, nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  // A failed read explains a document that ended early better than the parser can.
  if (buffer.error()) return std::unexpected(*buffer.error());
  if (!ok) return std::unexpected(handler.error().value_or(Error("invalid JSON")));
  return {};
}

}  // namespace tq
