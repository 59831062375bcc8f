// The launcher's own update. When a manifest offers a newer launcher for this platform,
// its files are fetched into a staging folder beside the running program, each one
// verified against its digest and size like a mod file, then swapped in place of the
// launcher's files. The old files are kept aside until every new one is in, so that a
// failed step puts them all back and the old launcher keeps working. The launcher
// replaces itself only from a manifest accepted through the release keys, never from
// its package manager's folder or a folder it may not write: then the player reads
// that a new launcher is available and where to get it.
//
//   <launcher's folder>/.tq-launcher-update/   the staging folder
//       update.lock                            held by the run that stages and swaps
//       new/<path>                             a launcher file, fetched and verified
//       old/<path>                             the file it replaced, until the swap is
//                                              over (on Windows the running program's
//                                              until its process has ended)
//
//   const LauncherOutcome outcome = UpdateLauncher(ctx, *client, manifest.Launcher, self, sink);
//   if (!outcome.installed.empty()) ...  // Start the new launcher.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/progress.h"

namespace tq {

/// The staging folder's name in the launcher's folder: a name that no release file may
/// have (release/reserved_names.h).
inline constexpr std::string_view kLauncherStagingName = ".tq-launcher-update";

/// Whether the launcher may change its own folder.
enum class LauncherFolder {
  Writable,
  PackageManaged,  // The system's package manager updates what is there.
  NotWritable,
};

/// What the folder `dir` is to a launcher in it.
LauncherFolder LauncherFolderOf(const std::string& dir);

/// The running launcher, as its own update sees it.
struct RunningLauncher {
  std::string program;   // The running program's file (ExecutablePath() at its start).
  std::string version;   // Its version (dotted whole numbers).
  std::string platform;  // The build it is, as manifests name it ("linux-x64").
  LauncherFolder folder = LauncherFolder::Writable;
  /// The manifest was accepted through the release keys: only then is code it names run.
  bool trusted = false;
};

/// What an update did about the launcher's own files.
struct LauncherOutcome {
  std::string installed;  // The version whose files were swapped in; empty when none were.
  std::string notice;     // What the player reads; empty when there is nothing to tell.
};

/// Brings the launcher's files in line with the build that `offered` has for
/// `self.platform` when its version is above `self.version`, reporting each file's
/// "checking" and "downloading" events to `sink`. Only files that differ from the
/// launcher's own are fetched; every other file of its folder stays. Nothing is
/// fetched, and the notice says where the new launcher is to be had, when the
/// manifest was not trusted, the folder is the package manager's or may not be
/// written, or the build holds no file of the running program's name. A failure at
/// any step leaves the launcher's files as they were, and the notice says so. Another
/// run staging in the same folder at the moment is left to do it.
LauncherOutcome UpdateLauncher(const CancelContext& ctx, HttpClient& client,
                               const LauncherRelease& offered, const RunningLauncher& self,
                               const ProgressSink& sink);

/// Removes what earlier updates left in the staging folder of the launcher's folder
/// `dir` (the file a running program had until it ended, a staging cut short), unless
/// another run holds it. Nothing is made when there is no staging folder.
void RemoveLauncherLeftovers(const std::string& dir);

}  // namespace tq
