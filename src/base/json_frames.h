// How the JSON reader fills a record: each open object or list of the document is a
// frame that receives the values inside it. The frames are templates over the record's
// field list (json_fields.h), so that any record can be read; the parser that drives
// them lives in json_reader.cpp. Only the JSON code uses this file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"

namespace tq::json_internal {

// One scalar JSON value as the parser delivers it.
struct Scalar {
  enum Kind { Null, Bool, Integer, Unsigned, Float, String } kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string* s = nullptr;

  const char* Name() const;
};

/// Keys match without regard to letter case.
bool KeyMatches(std::string_view key, std::string_view name);

Error TypeError(std::string_view where, const char* got, const char* want);

class Frame;
using FramePtr = std::unique_ptr<Frame>;

// A position that receives JSON values: an object being filled, a list being filled,
// or the top level.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void Key(std::string_view) {}
  virtual Status Put(const Scalar& value) = 0;
  /// A nested object or array starts here; a null frame means "skip it".
  virtual Result<FramePtr> Open(bool isArray) = 0;
  virtual Status Close() { return {}; }
};

// How one member receives a scalar value.
Status Assign(std::string& m, const Scalar& v, std::string_view where);
Status Assign(bool& m, const Scalar& v, std::string_view where);
Status Assign(int64_t& m, const Scalar& v, std::string_view where);
/// Null leaves it as it was (unset, when nothing set it before); a whole number sets it.
Status Assign(std::optional<int64_t>& m, const Scalar& v, std::string_view where);

template <JsonDocument T>
Status Assign(T&, const Scalar& v, std::string_view where) {
  if (v.kind == Scalar::Null) return {};
  return Fail(TypeError(where, v.Name(), IsJsonList<T>::value ? "a list" : "an object"));
}

template <class T>
Result<FramePtr> OpenMember(T& member, bool isArray, std::string_view where);

template <JsonRecord T>
class ObjectFrame : public Frame {
 public:
  explicit ObjectFrame(T& r) : record_(r) {}

  void Key(std::string_view key) override {
    pending_ = -1;
    int index = 0;
    Fields(record_, [&](std::string_view name, auto&, Omit = Omit::Never) {
      if (pending_ < 0 && KeyMatches(key, name)) pending_ = index;
      ++index;
    });
  }

  Status Put(const Scalar& value) override {
    Status result;
    int index = 0;
    Fields(record_, [&](std::string_view name, auto& member, Omit = Omit::Never) {
      if (index++ == pending_) result = Assign(member, value, Where(name));
    });
    return result;
  }

  Result<FramePtr> Open(bool isArray) override {
    Result<FramePtr> result = FramePtr();
    int index = 0;
    Fields(record_, [&](std::string_view name, auto& member, Omit = Omit::Never) {
      if (index++ == pending_) result = OpenMember(member, isArray, Where(name));
    });
    return result;
  }

 private:
  static std::string Where(std::string_view name) { return "\"" + std::string(name) + "\""; }

  T& record_;
  int pending_ = -1;  // The field the next value belongs to; -1 for an unknown key.
};

template <class T>
class ListFrame : public Frame {
 public:
  ListFrame(std::vector<T>& l, std::string w) : list_(l), where_(std::move(w)) { list_.clear(); }

  Status Put(const Scalar& value) override { return Assign(list_.emplace_back(), value, where_); }
  Result<FramePtr> Open(bool isArray) override {
    return OpenMember(list_.emplace_back(), isArray, where_);
  }

 private:
  std::vector<T>& list_;
  std::string where_;
};

template <class T>
Result<FramePtr> OpenMember(T& member, bool isArray, std::string_view where) {
  const char* got = isArray ? "a list" : "an object";
  if constexpr (JsonRecord<T>) {
    if (isArray) return Fail(TypeError(where, got, "an object"));
    return std::make_unique<ObjectFrame<T>>(member);
  } else if constexpr (IsJsonList<T>::value) {
    if (!isArray) return Fail(TypeError(where, got, "a list"));
    return std::make_unique<ListFrame<typename T::value_type>>(member, std::string(where));
  } else {
    const char* want = std::is_same_v<T, std::string> ? "a string"
                       : std::is_same_v<T, bool>      ? "true or false"
                                                      : "a whole number";
    return Fail(TypeError(where, got, want));
  }
}

}  // namespace tq::json_internal
