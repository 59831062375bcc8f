// Reading records from JSON, streaming (nlohmann/json's SAX interface straight into the
// record): keys match without regard to letter case, unknown keys are skipped whatever
// their value, an absent key or a null value keeps the field as it was, the last of
// several occurrences of a key wins, a value of the wrong type is an error, and nesting
// deeper than 10,000 levels is an error. Bytes that are not valid UTF-8 read as U+FFFD.
//
//   Config config;
//   if (auto read = DecodeJson(text, &config); !read) return Wrap("reading settings",
//   read.error());
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/json_frames.h"
#include "base/parallel.h"

namespace tq {

/// A record (or a list) that the reader can fill.
class JsonTarget {
 public:
  template <JsonDocument T>
  JsonTarget(T* target)  // NOLINT(google-explicit-constructor): any record converts.
      : target_(target), put_(&PutInto<T>), open_(&OpenIn<T>) {}

  Status Put(const json_internal::Scalar& value, std::string_view where) const {
    return put_(target_, value, where);
  }
  Result<json_internal::FramePtr> Open(bool isArray, std::string_view where) const {
    return open_(target_, isArray, where);
  }

 private:
  template <class T>
  static Status PutInto(void* target, const json_internal::Scalar& value, std::string_view where) {
    return json_internal::Assign(*static_cast<T*>(target), value, where);
  }
  template <class T>
  static Result<json_internal::FramePtr> OpenIn(void* target, bool isArray,
                                                std::string_view where) {
    return json_internal::OpenMember(*static_cast<T*>(target), isArray, where);
  }

  void* target_;
  Status (*put_)(void*, const json_internal::Scalar&, std::string_view);
  Result<json_internal::FramePtr> (*open_)(void*, bool, std::string_view);
};

/// Reads one JSON document that must make up the whole text (blanks around it
/// allowed) into `target`. A top-level null sets nothing. A byte-order mark, comments
/// and trailing commas are errors.
Status DecodeJson(std::string_view text, JsonTarget target);

/// Pulls the next bytes of a document. An empty view means the input has ended;
/// an error ends the reading with that error.
using ByteSource = std::function<Result<std::string_view>()>;

/// Reads only the first JSON value that `source` delivers into `target`; whatever
/// follows it is not pulled. A top-level null sets nothing; a leading byte-order mark
/// is an error. When the source fails, its error is returned.
Status DecodeFirstValue(const ByteSource& source, JsonTarget target);

/// Where the first value of a document that arrives in pieces ends, found without
/// decoding it, so that a reader can stop there: for a document that starts with an
/// object or a list (after blanks), as soon as the piece holding its end has come. The
/// end of any other first value is left to the parser.
class JsonValueEnd {
 public:
  /// Takes the next piece; once the value has ended in it, how many of its bytes belong
  /// to the document (the value's last one included), and 0 for any piece after it.
  std::optional<size_t> Feed(std::string_view piece);
  /// An object or a list has begun and has not ended yet.
  bool open() const { return state_ == State::Inside; }

 private:
  enum class State { Before, Inside, Ended, Other } state_ = State::Before;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

/// How DecodeFirstValueSplit shares out a long list.
struct ListSplit {
  /// A list with fewer elements is decoded with the rest of the document.
  size_t fromElements = 4096;
  /// The most shares; 0 gives one per core (ParallelWorkers()).
  size_t shares = 0;
};

namespace json_internal {
/// Where share i of `shares`, of `elements` elements, goes.
using ShareTargets = std::function<JsonTarget(size_t share, size_t shares, size_t elements)>;
/// DecodeFirstValueSplit without the types: true when the list was shared out (and so
/// left to the caller), false when the whole document filled `target` alone.
Result<bool> DecodeFirstValueShared(std::string_view text, JsonTarget target, std::string_view key,
                                    const ListSplit& split, const ShareTargets& shares);
}  // namespace json_internal

/// DecodeFirstValue of a document held whole in memory, with the same outcome (the same
/// record, or the same error), for a document whose top-level object holds a long list:
/// the elements of the list under `key` (matched as keys are; its last occurrence) are
/// decoded in shares on several threads, and then moved into `list`, which must be that
/// member of `target`. Worth it only where the list makes up most of the document.
template <class T>
Status DecodeFirstValueSplit(std::string_view text, JsonTarget target, std::string_view key,
                             std::vector<T>& list, const ListSplit& split = {}) {
  std::vector<std::vector<T>> shares;
  const bool shared = TQ_TRY(json_internal::DecodeFirstValueShared(
      text, target, key, split, [&](size_t i, size_t n, size_t elements) {
        shares.resize(n);
        shares[i].reserve(elements);
        return JsonTarget(&shares[i]);
      }));
  if (!shared) return {};
  std::vector<size_t> at(shares.size() + 1);  // Where each share goes in the list.
  for (size_t i = 0; i < shares.size(); ++i) at[i + 1] = at[i] + shares[i].size();
  list.clear();
  list.resize(at.back());
  ParallelFor(shares.size(), [&](size_t i) {
    std::move(shares[i].begin(), shares[i].end(), list.begin() + static_cast<ptrdiff_t>(at[i]));
    std::vector<T>().swap(shares[i]);  // Its room goes at once.
  });
  return {};
}

/// Reads a JSON array whose element i is decoded into targets[i]. An array with a
/// different number of elements is an error.
Status DecodeArguments(std::string_view text, std::span<const JsonTarget> targets);

/// The members of the top-level object of `text` whose keys match none of `known` (as
/// DecodeJson matches keys), in the order of the document; of several with one key the
/// last value counts. Empty when `text` is no object or does not read.
std::vector<JsonMember> UnknownMembers(std::string_view text,
                                       std::span<const std::string_view> known);

/// UnknownMembers with the keys of `record`'s field list as the known ones.
template <JsonRecord T>
std::vector<JsonMember> UnknownMembersOf(std::string_view text, const T& record) {
  std::vector<std::string_view> known;
  Fields(record,
         [&](std::string_view key, const auto&, Omit = Omit::Never) { known.push_back(key); });
  return UnknownMembers(text, known);
}

}  // namespace tq
