/*
 * Builds the launcher entry of a release from a folder of builds, has the builds checked, then
 * compares the entry with the previous manifest's. The first step that fails ends the run with its
 * error; files left out are reported only once nothing can be refused any more.
 */
#include "tools/launcher_entry.h"

#include "base/build_config.h"
#include "release/launcher_check.h"
#include "release/launcher_release.h"
#include "release/publisher.h"
#include "tools/console.h"
#include "update/launcher_update.h"

namespace tq::cli {
namespace {

// A launcher entry must come after the previous release's: launchers that took that
// one would never take an older one, nor other files of the same version.
Status CheckLauncherAbove(const Manifest& previous, const std::string& previousName,
                          const LauncherRelease& entry) {
  const LauncherRelease& before = previous.Launcher;
  if (before.empty() || IsNewerVersion(entry.Version, before.Version)) return {};
  // Reached when the entry is not newer. With 1.2.0 before, 1.1.0 fails the first test; 1.2.0
  // again passes only if the whole entry is equal, so a release may repeat its launcher unchanged
  // but not swap files under one version.
  if (!IsNewerVersion(before.Version, entry.Version) && before == entry) return {};
  return Fail("--launcher-version " + entry.Version + " is not above the launcher version " +
              before.Version + " of the previous manifest " + previousName +
              "; launchers that took it would never take this launcher, so build it with a "
              "higher version");
}

}  // namespace

Result<LauncherRelease> LauncherEntry(const LauncherEntryRequest& req) {
  LauncherListing listing =
      TQ_TRY(BuildLauncherRelease(req.dir, req.version, req.baseURL, req.output));
  const std::vector<std::string> notes = TQ_TRY(
      CheckLauncherBuilds(req.dir, listing.release,
                          {.allowMissingPlatform = req.allowMissingPlatform,
                           .runLinuxPrograms = std::string_view(kLauncherPlatform) == "linux-x64",
                           .answerLimit = kLauncherAnswerLimit}));
  for (const std::string& note : notes) Err("tqctl: note: " + EscapeControls(note) + "\n");
  // A null `previous` means a first release, with nothing to be above.
  if (req.previous) TQ_TRY(CheckLauncherAbove(*req.previous, req.previousName, listing.release));
  for (const std::string& path : listing.skipped)
    Err("tqctl: skipping launcher file " + EscapeControls(path) + " (not a regular file)\n");
  for (const std::string& path : listing.clutter)
    Err("tqctl: leaving out launcher file " + EscapeControls(path) +
        " (left behind by a file manager)\n");
  if (!req.signedRelease)
    Err("tqctl: note: launchers replace themselves only from a signed manifest (--serial, "
        "--expires, then tqctl sign); from this one they only tell players that launcher v" +
        req.version + " is available\n");
  // A member of a local is not moved implicitly on return; without std::move the entry would be
  // copied.
  return std::move(listing.release);
}

}  // namespace tq::cli
