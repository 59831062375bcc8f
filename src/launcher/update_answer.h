// The page's answer to an update run (ActionResult), made from the run's outcome, with
// the plain line of what the player can do about a failure.
#pragma once

#include <string>

#include "base/error.h"
#include "launcher/error_hints.h"
#include "launcher/records.h"
#include "update/update_run.h"

namespace tq {

/// A failed action with `error` as its text.
ActionResult Failure(std::string error);

/// The release that the mod folder of `gameFolder` holds, as the hints tell of it.
InstalledMod InstalledModIn(const std::string& gameFolder);

/// Whether a failed update of `gameFolder`, which leaves it as it was, still lets the
/// player play the release installed there: one is, and its client exists. Taken
/// before the run.
bool StillPlayable(const std::string& gameFolder);

/// The answer to `outcome`: its message ("Updated 2 file(s) to v1.3."), or its error
/// with the plain line for its kind, followed by the line that the installed version
/// still plays when `playable` (UpdateFailedHint); the release's version and news
/// whenever the run obtained them, and what it did about the launcher.
ActionResult UpdateAnswer(const UpdateOutcome& outcome, bool playable);

/// The answer to a repair: as UpdateAnswer's, with what it fixed and removed, file by
/// file, and a message that counts them ("Repaired v1.3: 2 file(s) fixed, 1 removed.").
ActionResult RepairAnswer(const UpdateOutcome& outcome, bool playable);

/// The answer to a run that could not start (its request failed), also written to the
/// support log.
ActionResult UpdateFailure(const Error& error);

}  // namespace tq
