// Repairing text that is not valid UTF-8: each byte that is not part of a valid
// sequence becomes U+FFFD, as a whole text or chunk by chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq {

/// True when every byte of `text` belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

/// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string RepairUtf8(std::string_view text);

/// Appends the repaired form of `pending` to `out` and returns how many bytes it used.
/// Unless `ended`, a sequence cut off at the very end of `pending` that the next bytes
/// could still complete is left unused, so that it is repaired with them.
size_t RepairUtf8Chunk(std::string_view pending, bool ended, std::string& out);

}  // namespace tq
