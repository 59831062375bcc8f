// Lexical path rules: clean, join, parent, base name and relative path. Nothing here
// touches the file system. Both the POSIX rules ("/") and the Windows rules ("\", with
// volume names such as "C:" and "\\host\share" kept) are implemented; the functions
// without a style argument use the rules of the platform the program runs on.
//
// Cleaning: runs of separators become one, "." elements are dropped, each ".." is
// removed together with the element before it when that is not itself "..", ".." that
// cannot be removed stays at the front of a relative path and is dropped after a root,
// a trailing separator is dropped, and an empty result becomes ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq {

enum class PathStyle { Posix, Windows };

/// The rules of the platform the program was built for.
PathStyle NativePathStyle();

char PathSeparator(PathStyle style);
bool IsPathSeparator(char c, PathStyle style);

/// The leading volume name ("C:" or "\\host\share" on Windows; always empty on POSIX).
std::string_view VolumeName(std::string_view path, PathStyle style);
bool IsAbsolutePath(std::string_view path, PathStyle style);

std::string CleanPath(std::string_view path, PathStyle style);
/// Joins the non-empty parts with one separator and cleans the result; "" when all
/// parts are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts, PathStyle style);
/// The path without its last element, cleaned; the volume name is kept and the parent
/// of a root is the root itself.
std::string ParentPath(std::string_view path, PathStyle style);
/// The last element; trailing separators are ignored. "." for an empty path.
std::string BaseName(std::string_view path, PathStyle style);
/// `target` expressed relative to `base`, both cleaned first. Fails when one is
/// absolute and the other not, when their volumes differ, or when `base` climbs
/// above what can be known lexically. Windows compares elements without regard to
/// ASCII letter case.
Result<std::string> RelativePath(std::string_view base, std::string_view target, PathStyle style);

/// Where the Windows path `windowsPath` ("C:\Games\Diablo II") lies inside the Wine
/// prefix `prefix` on a POSIX system: "<prefix>/drive_c/Games/Diablo II".
std::string FolderInWinePrefix(std::string_view prefix, std::string_view windowsPath);

inline std::string CleanPath(std::string_view path) { return CleanPath(path, NativePathStyle()); }
inline std::string JoinPath(std::initializer_list<std::string_view> parts) {
  return JoinPath(parts, NativePathStyle());
}
inline std::string ParentPath(std::string_view path) { return ParentPath(path, NativePathStyle()); }
inline std::string BaseName(std::string_view path) { return BaseName(path, NativePathStyle()); }
inline bool IsAbsolutePath(std::string_view path) {
  return IsAbsolutePath(path, NativePathStyle());
}
inline Result<std::string> RelativePath(std::string_view base, std::string_view target) {
  return RelativePath(base, target, NativePathStyle());
}

}  // namespace tq
