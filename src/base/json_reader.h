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

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/json_frames.h"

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
