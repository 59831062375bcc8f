/*
 * Turns the outcome of an update or repair run into the ActionResult shown to the player.
 * `playable` has to be found with StillPlayable before the run and is used only when the run
 * failed. RepairAnswer starts from UpdateAnswer and rewrites its message on success, while
 * UpdateFailure serves runs that have no outcome at all.
 */
#include "launcher/update_answer.h"

#include "launcher/config.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "update/mod_state.h"

namespace tq {
namespace {

// With 2 files updated and 1 removed at version 1.3 this gives "Updated 2 file(s) to v1.3. Removed
// 1 old file(s)."
std::string MessageOf(const UpdateSummary& files) {
  std::string message = files.Updated.empty() ? "Up to date (v" + files.Version + ")."
                                              : "Updated " + std::to_string(files.Updated.size()) +
                                                    " file(s) to v" + files.Version + ".";
  if (!files.Removed.empty())
    message += " Removed " + std::to_string(files.Removed.size()) + " old file(s).";
  return message;
}

}  // namespace

ActionResult Failure(std::string error) {
  ActionResult r;
  r.Error = std::move(error);
  return r;
}

InstalledMod InstalledModIn(const std::string& gameFolder) {
  auto installed = LoadModState(ModDir(gameFolder));
  // State that does not load gives an empty version, which also makes StillPlayable false.
  if (!installed) return {.version = "", .known = false};
  return {.version = installed->Version};
}

bool StillPlayable(const std::string& gameFolder) {
  return !InstalledModIn(gameFolder).version.empty() && fs::Exists(ClientExePath(gameFolder));
}

ActionResult UpdateAnswer(const UpdateOutcome& outcome, bool playable) {
  ActionResult r;
  r.OK = outcome.status.has_value();
  if (r.OK) {
    r.Message = MessageOf(outcome.files);
  } else {
    r.Error = outcome.status.error().message();
    r.Hint = UpdateFailedHint(ErrorHint(outcome.status.error().kind()), playable);
  }
  // Copied for failed runs too, since a run may have obtained the manifest before it failed.
  r.Version = outcome.version;
  r.News = outcome.news;
  r.LauncherVersion = outcome.launcher.installed;
  r.LauncherNotice = outcome.launcher.notice;
  if (r.OK && !r.LauncherVersion.empty())
    r.Message += " Launcher updated to v" + r.LauncherVersion + ".";
  return r;
}

ActionResult RepairAnswer(const UpdateOutcome& outcome, bool playable) {
  ActionResult r = UpdateAnswer(outcome, playable);
  // A failed repair keeps the error and hint of UpdateAnswer as they are.
  if (!r.OK) return r;
  const UpdateSummary& files = outcome.files;
  r.Fixed = files.Updated;
  r.Removed = files.Removed;
  // Replaces the whole message, including any launcher sentence from UpdateAnswer, which is why
  // that is added again below.
  r.Message = files.Updated.empty() && files.Removed.empty()
                  ? "Nothing to repair: every file of v" + files.Version + " is as it should be."
                  : "Repaired v" + files.Version + ": " + std::to_string(files.Updated.size()) +
                        " file(s) fixed, " + std::to_string(files.Removed.size()) + " removed.";
  if (!r.LauncherVersion.empty()) r.Message += " Launcher updated to v" + r.LauncherVersion + ".";
  return r;
}

ActionResult UpdateFailure(const Error& error) {
  LogEvent("update failed: " + error.message());
  ActionResult r = Failure(error.message());
  r.Hint = ErrorHint(error.kind());
  return r;
}

}  // namespace tq
