// Writing records as JSON, in exactly the form of the settings file: fields in the order
// of their field list, empty optional fields left out, never-filled lists as null, and
// the escapes that keep the text safe inside HTML and script ("<", ">", "&", U+2028,
// U+2029), with each byte that is not valid UTF-8 written as \ufffd.
//
//   std::string text = ToJson(config, JsonStyle::Indented);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_fields.h"

namespace tq {

enum class JsonStyle {
  Compact,   // One line, no blanks: the bridge and the progress hook.
  Indented,  // Two blanks per level, one key per line: the settings file.
  // One line for each member of the top-level object and for each element of a list
  // there, no blanks: a release manifest, each of whose files takes one line.
  Lines,
};

/// Appends `text` as a quoted JSON string with the escapes described above.
void AppendJsonString(std::string& out, std::string_view text);

namespace json_internal {

class Writer {
 public:
  explicit Writer(JsonStyle style)
      : indented_(style == JsonStyle::Indented), lines_(style == JsonStyle::Lines) {}

  std::string Take() { return std::move(out_); }

  void Value(const std::string& v) { AppendJsonString(out_, v); }
  void Value(bool v) { out_ += v ? "true" : "false"; }
  void Value(int64_t v) { out_ += std::to_string(v); }
  void Value(const std::optional<int64_t>& v) {
    if (v)
      Value(*v);
    else
      out_ += "null";
  }

  template <class T>
  void Value(const std::vector<T>& list) {
    // A list that was never filled is written as null.
    if (list.empty()) {
      out_ += "null";
      return;
    }
    out_ += '[';
    ++depth_;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      NewLine();
      Value(list[i]);
    }
    --depth_;
    NewLine(Closing::Yes);
    out_ += ']';
  }

  template <JsonRecord T>
  void Value(const T& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    Fields(record, [&](std::string_view key, const auto& member, Omit omit = Omit::Never) {
      if (omit == Omit::WhenEmpty && IsEmpty(member)) return;
      if (!first) out_ += ',';
      first = false;
      NewLine();
      AppendJsonString(out_, key);
      out_ += indented_ ? ": " : ":";
      Value(member);
    });
    --depth_;
    if (!first) NewLine(Closing::Yes);
    out_ += '}';
  }

 private:
  template <class M>
  static bool IsEmpty(const M& member) {
    if constexpr (requires { member.empty(); })
      return member.empty();
    else if constexpr (std::is_same_v<M, int64_t>)
      return member == 0;
    else if constexpr (std::is_same_v<M, std::optional<int64_t>>)
      return !member.has_value();
    else if constexpr (std::is_same_v<M, bool>)
      return !member;
    else
      return false;
  }

  // A closing bracket goes where its members went: on a line of its own when they did.
  enum class Closing { No, Yes };
  void NewLine(Closing closing = Closing::No) {
    if (lines_ && depth_ + (closing == Closing::Yes ? 1 : 0) <= 2) out_ += '\n';
    if (!indented_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  std::string out_;
  bool indented_;
  bool lines_;
  int depth_ = 0;
};

}  // namespace json_internal

template <JsonDocument T>
std::string ToJson(const T& value, JsonStyle style = JsonStyle::Compact) {
  json_internal::Writer writer(style);
  writer.Value(value);
  return writer.Take();
}

/// `record` as ToJson writes it, followed by `others` (members that no field of it
/// takes, as UnknownMembers reads them) after its own fields, one a line when indented.
template <JsonRecord T>
std::string ToJsonWith(const T& record, std::span<const JsonMember> others,
                       JsonStyle style = JsonStyle::Compact) {
  std::string text = ToJson(record, style);
  const bool indented = style == JsonStyle::Indented;
  std::string members;
  for (const JsonMember& member : others) {
    if (!members.empty() || text != "{}") members += ',';
    if (indented) members += "\n  ";
    AppendJsonString(members, member.key);
    members += indented ? ": " : ":";
    members += member.value;
  }
  if (indented && text == "{}" && !members.empty()) members += '\n';
  // Before the closing brace, and the line feed before it when the fields have lines.
  const size_t end = indented && text != "{}" ? text.size() - 2 : text.size() - 1;
  text.insert(end, members);
  return text;
}

}  // namespace tq
