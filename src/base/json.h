// The JSON form of the launcher's records.
//
// Writing produces exactly the form of the settings file: fields in declaration order,
// empty optional fields left out, never-filled lists as null, and the escapes that keep
// the text safe inside HTML and script ("<", ">", "&", U+2028, U+2029), with each byte
// that is not valid UTF-8 written as \ufffd.
//
// Reading is streaming (nlohmann/json's SAX interface straight into the record): keys
// match without regard to letter case, unknown keys are skipped whatever their value,
// an absent key or a null value keeps the field as it was, the last of several
// occurrences of a key wins, a value of the wrong type is an error, and nesting deeper
// than 10,000 levels is an error. Bytes that are not valid UTF-8 read as U+FFFD.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/records.h"

namespace tq {

enum class JsonStyle {
  Compact,   // One line, no blanks: the bridge and the progress hook.
  Indented,  // Two blanks per level, one key per line: the settings file.
};

std::string ToJson(const Config& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const ValidationResult& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const RealmStatus& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const NewsItem& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const LauncherState& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const ActionResult& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const UpdateSummary& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const ProgressEvent& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const ManifestFile& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const Manifest& v, JsonStyle style = JsonStyle::Compact);
std::string ToJson(const ModState& v, JsonStyle style = JsonStyle::Compact);

/// Appends `text` as a quoted JSON string with the escapes described above.
void AppendJsonString(std::string& out, std::string_view text);

/// A record (or a list of news items) that the reader can fill.
using JsonTarget =
    std::variant<Config*, ValidationResult*, RealmStatus*, NewsItem*, LauncherState*, ActionResult*,
                 UpdateSummary*, ProgressEvent*, ManifestFile*, Manifest*, ModState*,
                 std::vector<NewsItem>*>;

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

/// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string RepairUtf8(std::string_view text);

}  // namespace tq
