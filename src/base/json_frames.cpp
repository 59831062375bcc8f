/*
 * Turns a single scalar into a record member, or into an error that names the place it was meant
 * for. An object frame uses KeyMatches to find the field for a key and then calls Assign, where
 * the member's type selects the overload. Each overload here leaves the member untouched on null
 * and on a mismatch.
 */
#include "base/json_frames.h"

#include <limits>

namespace tq::json_internal {

const char* Scalar::Name() const {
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

// ASCII letters fold, and so do the two characters outside ASCII whose case folding
// reaches an ASCII letter (KELVIN SIGN and LATIN SMALL LETTER LONG S).
bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char got = key[i];
    // A shorter remainder compares unequal, so this does not read past the end of key.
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
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (got != want) return false;
  }
  // Leftover bytes mean a longer key, so "sizes" does not match "size".
  return i == key.size();
}

Error TypeError(std::string_view where, const char* got, const char* want) {
  return Error(std::string("cannot read ") + got + " as " + std::string(where) + " (expected " +
               want + ")");
}

Status Assign(std::string& m, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  if (v.kind != Scalar::String) return Fail(TypeError(where, v.Name(), "a string"));
  // Takes over the parser's buffer, so the scalar's string must not be used afterwards.
  m = std::move(*v.s);
  return {};
}

Status Assign(bool& m, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  if (v.kind != Scalar::Bool) return Fail(TypeError(where, v.Name(), "true or false"));
  m = v.b;
  return {};
}

Status Assign(int64_t& m, const Scalar& v, std::string_view where) {
  switch (v.kind) {
    case Scalar::Null: return {};
    case Scalar::Integer: m = v.i; return {};
    case Scalar::Unsigned:
      // The largest accepted value is 9223372036854775807; one more would not fit the signed
      // member.
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Fail("number " + std::to_string(v.u) + " is out of range for " + std::string(where));
      m = static_cast<int64_t>(v.u);
      return {};
    case Scalar::Float:
      return Fail(TypeError(where, "a number with a fraction or an exponent", "a whole number"));
    default: return Fail(TypeError(where, v.Name(), "a whole number"));
  }
}

Status Assign(std::optional<int64_t>& m, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  // Going through a temporary keeps m unset when the number is refused, while a 0 in the document
  // sets it to 0.
  int64_t value = 0;
  TQ_TRY(Assign(value, v, where));
  m = value;
  return {};
}

}  // namespace tq::json_internal
