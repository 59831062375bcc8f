/*
 * Handles Windows and Posix paths purely as text, without touching the disk; the style argument,
 * not the platform, picks the rules. A path is first split into a volume (a drive or network
 * share, Windows only) and the rest. CleanPath brings the rest to a normal form, and joining,
 * taking a parent and relating two paths all go through it, so their results have single
 * separators and no needless dots. No state is kept between calls.
 */
#include "base/paths.h"

#include <algorithm>
#include <vector>

namespace tq {
namespace {

// Folds only A to Z; bytes of non-ASCII letters must match exactly, so an accented capital differs
// from its small form.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Windows compares names without regard to letter case.
bool SameName(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::Windows ? AsciiEqualFold(a, b) : a == b;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns how many leading characters form the volume: 2 for "C:\a", 12 for "\\host\share\x", and
// 0 when there is none.
size_t VolumeNameLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return 0;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return 2;
  // A network path: two separators, a host name, a separator and a share name.
  if (path.size() >= 2 && IsPathSeparator(path[0], style) && IsPathSeparator(path[1], style)) {
    size_t i = 2;
    while (i < path.size() && !IsPathSeparator(path[i], style)) ++i;
    // With no host name, or nothing after it, the whole path counts as the volume.
    if (i == 2 || i >= path.size()) return path.size();
    ++i;
    const size_t shareStart = i;
    while (i < path.size() && !IsPathSeparator(path[i], style)) ++i;
    // An empty share name leaves the separator out of the volume: "\\host\" gives 6, and the last
    // backslash belongs to the rest.
    if (i == shareStart) return shareStart - 1;
    return i;
  }
  return 0;
}

std::string ToNativeSeparators(std::string path, PathStyle style) {
  // Under Posix a backslash is an ordinary character of a name, so it stays.
  if (style == PathStyle::Windows)
    for (char& c : path)
      if (c == '/') c = '\\';
  return path;
}

}  // namespace

char PathSeparator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool IsPathSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

std::string_view VolumeName(std::string_view path, PathStyle style) {
  return path.substr(0, VolumeNameLength(path, style));
}

bool IsAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  const size_t vol = VolumeNameLength(path, style);
  // Without a volume, "\a" still depends on the current drive and is not absolute; likewise "C:a"
  // fails below, since no separator follows the colon.
  if (vol == 0) return false;
  if (IsPathSeparator(path[0], style)) return true;  // A network path.
  return path.size() > vol && IsPathSeparator(path[vol], style);
}

std::string CleanPath(std::string_view original, PathStyle style) {
  const char sep = PathSeparator(style);
  const size_t volLen = VolumeNameLength(original, style);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsPathSeparator(original[0], style))
      return ToNativeSeparators(std::string(original), style);  // A bare network volume.
    // An empty path becomes ".", and "C:" becomes "C:.", the current folder on that drive.
    return std::string(original) + ".";
  }

  const bool rooted = IsPathSeparator(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer be backed over.
  size_t firstFrom = 0;      // Where in `path` the first element of `out` starts.
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  // Each turn consumes a separator, a "." element, a ".." element or a name. The "." test comes
  // before the ".." test and takes a dot at the very end, so the latter can read path[r + 1]
  // within bounds.
  while (r < n) {
    if (IsPathSeparator(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsPathSeparator(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsPathSeparator(path[r + 2], style))) {
      r += 2;
      // Drops the last name together with the separator before it, but never anything up to
      // dotdot. In "../../a/.." the two leading ".." set dotdot to 5, so only "/a" is removed. For
      // a rooted path dotdot is 1, which keeps the root, and a ".." there has no effect.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsPathSeparator(out.back(), style)) out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted path already begins with its separator, so the first name must not add another.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      if (out.empty()) firstFrom = r;
      const size_t start = r;
      while (r < n && !IsPathSeparator(path[r], style)) ++r;
      out.append(path.substr(start, r - start));
    }
  }
  // A relative Windows path whose first element holds a colon would read as a drive
  // once cleaned ("a/../c:" must not become "c:"): keep it behind ".\". Added only
  // now, so that a later ".." can never back over the guard instead of an element.
  if (style == PathStyle::Windows && volLen == 0 && !rooted && firstFrom != 0) {
    const std::string_view first = std::string_view(out).substr(0, out.find(sep));
    if (first.find(':') != std::string_view::npos) out.insert(0, {'.', sep});
  }
  if (out.empty()) out = ".";
  // The volume goes back on only after cleaning, so no ".." can eat into it. It still has its
  // original slashes, which the last step converts without changing its length.
  if (!vol.empty()) out.insert(0, vol);
  return ToNativeSeparators(std::move(out), style);
}

std::string JoinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  if (style == PathStyle::Posix) {
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += p;
    }
  } else {
    char last = 0;
    for (std::string_view p : parts) {
      // An empty part still adds a separator but not a second one: "a", "", "b" gives "a\b",
      // because last is then a backslash.
      if (joined.empty()) {
        // The first non-empty part goes in unchanged.
      } else if (IsPathSeparator(last, style)) {
        // Never make a network path out of parts that are not one.
        while (!p.empty() && IsPathSeparator(p[0], style)) p.remove_prefix(1);
      } else if (last == ':') {
        // "C:" + "f" stays relative to the drive's current folder: "C:f".
      } else {
        joined += '\\';
        last = '\\';
      }
      if (!p.empty()) {
        joined += p;
        last = p.back();
      }
    }
  }
  // CleanPath would turn an empty text into ".", so joining nothing but empty parts returns early.
  if (joined.empty()) return "";
  return CleanPath(joined, style);
}

std::string ParentPath(std::string_view path, PathStyle style) {
  const size_t volLen = VolumeNameLength(path, style);
  size_t i = path.size();
  while (i > volLen && !IsPathSeparator(path[i - 1], style)) --i;
  // Cleaning removes the separator left at the end: "C:\a\b" is cut to "\a\", which becomes "\a".
  // A path that ends in a separator loses only that, so "/a/b/" gives "/a/b".
  std::string dir = CleanPath(path.substr(volLen, i - volLen), style);
  // A bare network share is its own parent; without this it would get a "." glued to the share
  // name.
  if (dir == "." && volLen > 2)
    return ToNativeSeparators(std::string(path.substr(0, volLen)), style);
  return ToNativeSeparators(std::string(path.substr(0, volLen)), style) + dir;
}

std::string BaseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  // Nothing is left when the path held only separators or a volume, so "/" gives "/" and "C:\"
  // gives "\".
  if (path.empty()) return std::string(1, PathSeparator(style));
  return std::string(path);
}

Result<std::string> RelativePath(std::string_view basePath, std::string_view targetPath,
                                 PathStyle style) {
  const char sep = PathSeparator(style);
  const std::string_view baseVol = VolumeName(basePath, style);
  const std::string_view targVol = VolumeName(targetPath, style);
  const std::string baseClean = CleanPath(basePath, style);
  const std::string targClean = CleanPath(targetPath, style);
  if (SameName(targClean, baseClean, style)) return std::string(".");

  // Cleaning keeps the length of the volume, so the original volume's size also fits the cleaned
  // text.
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  const std::string rootOnly(1, sep);
  if (base == ".") {
    base = "";
  } else if (base.empty() && baseVol.size() > 2) {
    base = rootOnly;  // A bare network volume counts as its root.
  }

  const auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targetPath) + " relative to " +
                std::string(basePath));
  };
  const bool baseRooted = !base.empty() && base[0] == sep;
  const bool targRooted = !targ.empty() && targ[0] == sep;
  // A rooted and an unrooted path, or paths on different volumes, have no common starting point
  // that the text alone can reveal.
  if (baseRooted != targRooted || !SameName(baseVol, targVol, style)) return cannot();

  // Walk both to the first element that differs.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    // b0 and t0 mark where the current elements start, bi and ti where they end. For "/a/b" and
    // "/a/c/d" both starts stop at 3, where "b" differs from "c".
    if (!SameName(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), style)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing out of a ".." would need the name of a folder that the text does not give.
  if (base.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of the base are left: climb out of them first.
    std::string out = "..";
    // One ".." is already there for the first leftover element, and each separator adds one more:
    // "b/c" left over gives "../..".
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == sep) (out += sep) += "..";
    if (t0 != tl) (out += sep) += targ.substr(t0);
    return out;
  }
  return std::string(targ.substr(t0));
}

std::string FolderInWinePrefix(std::string_view prefix, std::string_view windowsPath) {
  // The volume is dropped and the rest placed below drive_c: prefix "/p" with "C:\Games\x" gives
  // "/p/drive_c/Games/x". Backslashes must be replaced first, as Posix joining would take them for
  // parts of a name.
  std::string rest(windowsPath.substr(VolumeName(windowsPath, PathStyle::Windows).size()));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return JoinPath({prefix, "drive_c", rest}, PathStyle::Posix);
}

}  // namespace tq
