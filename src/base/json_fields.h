// How a record states its JSON form: beside the record stands one function that names
// every field with its key, in the order the fields are written. The JSON code finds it
// by argument-dependent lookup, so a record of any layer gets writing and reading from
// its struct and this list alone:
//
//   struct Point { int64_t X = 0; std::string Label; };
//
//   template <FieldsOf<Point> R, class V>
//   void Fields(R& r, V&& v) {
//     v("x", r.X);
//     v("label", r.Label, Omit::WhenEmpty);
//   }
//
// A field is a std::string, a bool, an int64_t, a std::optional<int64_t> (a number that
// may be missing, which Omit::WhenEmpty leaves out while a 0 is written), another
// record or a std::vector of those.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

namespace tq {

/// One member of an object that no field of a record takes: its key, and its value as
/// JSON text written the way this code writes JSON (compact, with its escapes).
struct JsonMember {
  std::string key;
  std::string value;

  bool operator==(const JsonMember&) const = default;
};

/// Whether the writer leaves a field out: WhenEmpty drops an empty string or list, a
/// number that is 0, and false.
enum class Omit { Never, WhenEmpty };

/// Matches `T` and `const T`, so that one field list serves writing and reading.
template <class R, class T>
concept FieldsOf = std::same_as<std::remove_const_t<R>, T>;

/// A type with a field list.
template <class T>
concept JsonRecord = requires(T& r) {
  Fields(r, [](auto&&...) {});
};

template <class T>
struct IsJsonList : std::false_type {};
template <class T>
struct IsJsonList<std::vector<T>> : std::true_type {};

/// What the JSON code writes and reads as a whole document: a record or a list.
template <class T>
concept JsonDocument = JsonRecord<T> || IsJsonList<T>::value;

}  // namespace tq
