// The update announced at start: whether the release a manifest describes differs from
// what the mod folder holds, and the line that tells the player so, with the size of
// what would be fetched as far as the folder tells without reading the files through.
#pragma once

#include <cstdint>
#include <string>

#include "release/manifest.h"

namespace tq {

/// "Update available: v<version> (<size>)" when `manifest` differs from what `modDir`
/// holds: another version than the one installed last, or a listed file that is missing
/// or has another size than listed. The size adds up the listed sizes of those files
/// (a file of the right size counts as in line: only its digest could tell, which the
/// update itself checks); without any it is left out. Empty when nothing differs.
std::string UpdateAnnouncement(const Manifest& manifest, const std::string& modDir);

/// A byte count for players: "5 bytes", "12 KB", "241 MB", "1.3 GB" (powers of 1000).
std::string SizeText(int64_t bytes);

}  // namespace tq
