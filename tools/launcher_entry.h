// The "launcher" entry a release offers, from a folder of launcher builds, once the
// builds are checked (release/launcher_check.h): for `tqctl manifest --launcher` and
// `tqctl publish --launcher` alike.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "platform/fs.h"
#include "release/manifest.h"

namespace tq::cli {

struct LauncherEntryRequest {
  std::string dir;
  std::string version;
  std::string baseURL;  // Each file's address: this, "/", its platform, "/" and its path.
  bool allowMissingPlatform = false;
  /// Launchers replace themselves only from a signed manifest; an unsigned one is noted.
  bool signedRelease = false;
  /// The manifest being written, which the folder must not hold.
  std::span<const fs::FileId> output = {};
  /// The release this one follows, and how to name it; none: the first.
  const Manifest* previous = nullptr;
  std::string previousName = {};
};

/// The entry, with a note on standard error for each file left out and each note of the
/// checks. Refuses what the checks refuse, and a version not above the previous entry's
/// (the same entry again is fine).
Result<LauncherRelease> LauncherEntry(const LauncherEntryRequest& request);

}  // namespace tq::cli
