// What a manifest path may name: a file that installs alike on Windows and on POSIX
// systems, that the terminal shows as it is, and that is none of the launcher's own
// files. SafeTargetPath applies these rules to every path a launcher installs or
// removes, and the publisher before it lists a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"

namespace tq {

/// The longest name of one path element, in bytes of UTF-8: the limit of the common
/// POSIX file systems, and never more than NTFS allows.
inline constexpr size_t kMaxNameLength = 255;

/// Checks the manifest path `path` as written (`shown` is its normalised text, which
/// the messages quote) and `cleaned`, the same path cleaned lexically into elements
/// separated by `separator`. Refused: control characters, Windows device names in any
/// element (with or without an extension), characters that Windows does not allow in
/// names, names ending in a dot or a space, names longer than kMaxNameLength, names
/// the update engine uses for its own files beside a target, and the launcher's own
/// files at the mod folder's root.
Status CheckManifestPath(std::string_view path, std::string_view cleaned, char separator,
                         const std::string& shown);

/// The absolute path under `root` that the manifest path `path` names ("/" and "\"
/// both separate). Refuses empty and absolute paths, paths that leave `root`, and
/// paths that CheckManifestPath refuses.
Result<std::string> SafeTargetPath(const std::string& root, const std::string& path,
                                   PathStyle style = NativePathStyle());

/// The key under which a file system that ignores letter case finds `path` (Unicode's
/// simple case folding, as NTFS compares names), so that two paths with the same key
/// land on the same file.
std::string FoldedPathKey(std::string_view path);

}  // namespace tq
