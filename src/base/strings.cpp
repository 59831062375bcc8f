/*
 * Helpers for text held as bytes that are usually UTF-8: trimming, splitting, folding case, hex,
 * quoting and showing sizes, none of them dependent on a locale. TrimSpace, SimpleCaseFold and
 * Quote step through the text with one decoder, whose length of 0 marks a byte that is not valid
 * UTF-8; trimming stops there, folding copies the byte and quoting writes it as an escape. The
 * trimming and splitting functions return views into their argument, so that text must outlive the
 * result, while the others build new strings.
 */
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tq {
namespace {

#include "base/case_folding.inc"

constexpr std::string_view kBlanks = " \t\r\n";

// Decodes the valid UTF-8 sequence at the start of `text`. Returns its length (0 when
// the first byte does not begin a valid sequence) and stores the code point.
size_t DecodeRune(std::string_view text, char32_t& rune) {
  if (text.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // Allowed range of the second byte.
  // 0x80 to 0xC1 begin nothing: they are continuation bytes, or could only start an overlong
  // two-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // No overlong forms.
    if (b0 == 0xED) hi = 0x9F;  // No surrogates.
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // No overlong forms.
    if (b0 == 0xF4) hi = 0x8F;  // Nothing above U+10FFFF.
  } else {
    return 0;
  }
  // The length is compared first, so b(1) and the loop below stay inside the text; a sequence cut
  // short counts as invalid.
  if (text.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // The shift leaves just the payload bits of the first byte. E2 82 AC has len 3: 0xE2 & 0x0F is
  // 2, then 0x82, then 0x20AC.
  char32_t r = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) r = (r << 6) | (b(i) & 0x3F);
  // Stored only on success, so callers must look at the length before they use the rune.
  rune = r;
  return len;
}

bool IsWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Characters that are shown as escapes when quoting: controls, separators other than
// the plain blank, invisible format characters, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0x20) return true;
  if (IsWhiteSpace(r) || r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E)) return false;
  if ((r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask drops the plane and the lowest bit, which catches the last two code points of every
  // plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first and padded with zeros: 0x1b with four digits gives "001b". Bits above the
  // requested digits are lost, so the caller picks a width that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
  char32_t rune;
  return DecodeRune(text, rune);
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A character that is not a blank exists at `first`, so the search from the end finds one too,
  // there or later.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> SplitAtBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    // The last word has no blank after it; npos becomes the end of the text.
    const size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
    // Blanks next to each other give end == at, so no empty words are stored.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string_view TrimSpace(std::string_view text) {
  char32_t rune;
  while (!text.empty()) {
    const size_t n = DecodeRune(text, rune);
    if (n == 0 || !IsWhiteSpace(rune)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last rune starts at most three bytes before the end.
    size_t n = 0;
    // Tries longer and longer tails until one is exactly a whole sequence. For a text ending in E3
    // 80 80 (U+3000), the tails of 1 and 2 bytes start with a continuation byte and give 0, and
    // the tail of 3 matches.
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      const size_t len = DecodeRune(text.substr(text.size() - back), rune);
      if (len == back) {
        n = len;
        break;
      }
    }
    if (n == 0 || !IsWhiteSpace(rune)) break;
    text.remove_suffix(n);
  }
  return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes from 0x80 up stay as they are, so UTF-8 sequences survive and the length does not change.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string SimpleCaseFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // ASCII, most of any path, folds A to Z alone: no table to look in.
    if (const auto c = static_cast<unsigned char>(text.front()); c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      text.remove_prefix(1);
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeRune(text, rune);
    if (n == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    // The binary search needs the table sorted by its first member, in rising order. A rune
    // without an entry is copied as it stands.
    const auto found = std::lower_bound(
        kSimpleCaseFolding.begin(), kSimpleCaseFolding.end(), rune,
        [](const std::pair<char32_t, char32_t>& entry, char32_t r) { return entry.first < r; });
    if (found != kSimpleCaseFolding.end() && found->first == rune)
      AppendUtf8(out, found->second);
    else
      out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

namespace {

// Where EscapeControls may write an escape: a C0 control, DEL, or the first byte of
// what may be a C1 control.
bool MayEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; }

// U+0080 to U+009F are encoded as C2 80 to C2 9F; other characters, such as C2 A9, share that
// first byte, so the second must be looked at.
bool IsC1Control(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

// True exactly when EscapeControls would change the text; the two must keep to the same tests.
bool HasControls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (MayEscape(c) && (c != 0xC2 || IsC1Control(text, i))) return true;
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Most text has nothing to escape: it goes over in runs.
    if (!MayEscape(c)) {
      size_t end = i + 1;
      while (end < text.size() && !MayEscape(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.substr(i, end - i));
      // The loop's own ++i then lands on the byte that ended the run.
      i = end - 1;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (IsC1Control(text, i)) {
      out += "\\u00";
      AppendHex(out, static_cast<unsigned char>(text[++i]), 2);
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    const size_t n = DecodeRune(text, r);
    // Only one byte is consumed, so a valid sequence right after a bad byte is still recognised.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string FormatByteSize(int64_t bytes) {
  // Negative sizes also end here and are written in plain bytes.
  if (bytes < 1000) return std::to_string(bytes) + " B";
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  int64_t unit = 1;
  for (size_t k = 0; k < std::size(kUnits); ++k) {
    unit *= 1000;
    // Whole numbers, so that halves round the same way everywhere, and no sum that
    // could overflow.
    const int64_t tenth = unit / 10;
    const int64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    // One decimal below ten units, judged after rounding: 1500 gives 15 tenths, "1.5 kB", but 9950
    // rounds to 100 tenths and falls through to "10 kB".
    if (tenths < 100)
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[k];
    const int64_t whole = bytes / unit + (bytes % unit >= unit / 2 ? 1 : 0);
    // 999500 rounds to 1000 kB, so the next unit takes it as "1.0 MB". TB has no successor and
    // accepts larger numbers.
    if (whole < 1000 || k + 1 == std::size(kUnits)) return std::to_string(whole) + " " + kUnits[k];
  }
  return {};  // Not reached: the last unit takes every size.
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Separators go only between parts: an empty list gives "", and an empty part still keeps its
    // separators.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace tq
