// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

/// Removes, from both ends, the characters with the Unicode White_Space property.
std::string_view TrimSpace(std::string_view text);

/// Removes blanks and line ends (" \t\r\n") from both ends, and nothing else.
std::string_view TrimBlanks(std::string_view text);

/// The words of `text`: the runs between blanks and line ends (" \t\r\n"), in order.
std::vector<std::string_view> SplitAtBlanks(std::string_view text);

/// Lower-cases ASCII letters only.
char AsciiLower(char c);
std::string AsciiLower(std::string_view text);

/// `text` with every character replaced by its simple case folding (Unicode's
/// CaseFolding.txt, statuses C and S): what a file system that ignores letter case
/// takes for the same name ("CAFÉ" and "café" fold alike). Bytes that are not valid
/// UTF-8 stay as they are.
std::string SimpleCaseFold(std::string_view text);

/// The bytes in lower-case hexadecimal, two characters a byte.
std::string HexEncode(std::span<const unsigned char> bytes);

/// Quotes `text` the way the error messages quote names: between double quotes, with
/// backslash escapes for quotes, backslashes and characters that are not printable,
/// and \x escapes for bytes that are not valid UTF-8.
std::string Quote(std::string_view text);

/// `text` with its control characters written as escapes, so that it reaches a
/// terminal as plain text: C0 controls and DEL as \xNN, the C1 controls (U+0080 to
/// U+009F) as \u00NN. Everything else, a backslash included, is left as it is.
std::string EscapeControls(std::string_view text);
/// Whether EscapeControls would change `text`.
bool HasControls(std::string_view text);

/// Joins `parts` with `separator` between them.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator);

/// A size as players read it, in decimal units chosen by its size: "999 B", "1.0 kB",
/// "9.9 MB" (one decimal below ten of a unit), "241 MB", "1.5 GB", up to TB. Rounded
/// to the nearest shown digit; what rounds to 1000 of a unit is shown in the next one.
/// The page's transfer line writes sizes by the same rule.
std::string FormatByteSize(int64_t bytes);

/// Length in bytes of the valid UTF-8 sequence at the start of `text`, or 0 when
/// the first byte does not begin one (or `text` is empty).
size_t Utf8SequenceLength(std::string_view text);

}  // namespace tq
