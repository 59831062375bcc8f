// What a player can do about a failed update: one plain line for each kind of error,
// shown beside the error's own text (which stays in the support log and behind the
// page's details toggle), and the lines that tell what the launcher did instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tq {

/// The plain line for an update that failed with an error of `kind`, or an empty text
/// for kinds a player cannot act on. The line for a release signed with a key this
/// launcher does not know names the web site, where the newest launcher is.
std::string ErrorHint(ErrorKind kind);

/// The release a mod folder holds, as the player hears of it.
struct InstalledMod {
  /// Its version; empty when no release is recorded there.
  std::string version;
  /// False when the folder's record of it does not read.
  bool known = true;
};

/// After a failed update that the player asked for: the kind's `line` (ErrorHint), and,
/// when `playable` (a release is installed and its game can start), that it still plays.
std::string UpdateFailedHint(std::string_view line, bool playable);

/// After Play started the game although its update failed with the kind's `line`: that
/// the update failed, what was started (the installed version, or the game without the
/// mod when none is installed), then the line, or where to read why.
std::string StartedAfterFailedUpdateHint(std::string_view line, const InstalledMod& mod);

}  // namespace tq
