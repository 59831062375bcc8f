// The launcher's own releases: the platforms a manifest may offer a launcher for, and
// how launcher versions compare. A version is dotted whole numbers ("0.2.0", "1.10");
// missing parts count as 0, so "1.2" and "1.2.0" are one version, and "1.10" comes
// after "1.9". A version that does not read so is never newer than any other.
//
//   if (const LauncherBuild* build = BuildFor(manifest.Launcher, kLauncherPlatform);
//       build && IsNewerVersion(manifest.Launcher.Version, kLauncherVersion)) ...
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/manifest.h"

namespace tq {

/// The platforms a launcher is built for, by the names a manifest gives them.
inline constexpr std::array<std::string_view, 2> kLauncherPlatforms = {"linux-x64", "windows-x64"};

/// Whether `version` is dotted whole numbers: one or more runs of digits, each after
/// the first following a ".".
bool ReadsAsVersion(std::string_view version);

/// A version that `tqctl manifest` may offer: one that reads as a version.
[[nodiscard]] Status CheckLauncherVersion(std::string_view version);

/// Whether `offered` comes after `current`. False when either does not read as a
/// version.
bool IsNewerVersion(std::string_view offered, std::string_view current);

/// The version in what a program printed for `--version`: the last word of its first
/// line, at most 40 characters ("0.2.0", or "0.2.0" of "tqctl 0.2.0").
std::string VersionInAnswer(std::string_view out);

/// The version that the file of one of the launcher's programs (`bytes`) carries
/// (kLauncherVersionMark, base/build_config.h); nothing for a program built before
/// programs carried it, or no program of ours.
std::optional<std::string> VersionMarkIn(std::string_view bytes);

/// The build of `release` for `platform`, or null when it offers none.
const LauncherBuild* BuildFor(const LauncherRelease& release, std::string_view platform);

}  // namespace tq
