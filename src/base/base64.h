// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

std::string Base64Encode(std::span<const unsigned char> data);

/// The bytes of `text`, or nothing when it is not canonical base64: a character
/// outside the alphabet, a length that is not a multiple of four, padding anywhere
/// but at the end, or unused bits that are not zero. No blanks are skipped.
[[nodiscard]] std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text);

}  // namespace tq
