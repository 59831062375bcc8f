// The launcher's own update. When a manifest offers a newer launcher for this platform,
// its files are fetched into a staging folder beside the running program, each one
// verified against its digest and size like a mod file; its programs must then answer
// the offered version before they are swapped in place of the launcher's files
// (update/launcher_swap.h). The old files stay aside until the new launcher has come
// up, so that a failed step or a new launcher that does not start puts them all back
// and the old launcher keeps working. The launcher replaces itself only from a
// manifest accepted through the release keys, never from its package manager's folder
// or a folder it may not write: then the player reads that a new launcher is
// available and where to get it.
//
//   const LauncherOutcome outcome = UpdateLauncher(ctx, *client, manifest.Launcher, self, sink);
//   if (!outcome.installed.empty()) ...  // Start the new launcher.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/launcher_swap.h"
#include "update/progress.h"

namespace tq {

/// Whether the launcher may change its own folder.
enum class LauncherFolder {
  Writable,
  PackageManaged,  // The system's package manager updates what is there.
  NotWritable,
};

/// What the folder `dir` is to a launcher in it.
LauncherFolder LauncherFolderOf(const std::string& dir);

/// How long a new launcher's program may take to answer `--version`.
inline constexpr std::chrono::milliseconds kLauncherAnswerLimit{10'000};

/// When a swap is over and the old files go.
enum class LauncherSettle {
  /// Once the new window has come up (MarkLauncherGood, update/launcher_swap.h); until
  /// then a start that does not come up goes back to them.
  WhenWindowUp,
  /// At once, once the programs swapped in answer the new version at their place
  /// (tqctl, which does not start itself again); otherwise they go back.
  AtOnce,
};

/// The running launcher, as its own update sees it.
struct RunningLauncher {
  std::string program;   // The running program's file (ExecutablePath() at its start).
  std::string version;   // Its version (dotted whole numbers).
  std::string platform;  // The build it is, as manifests name it ("linux-x64").
  LauncherFolder folder = LauncherFolder::Writable;
  /// The manifest was accepted through the release keys: only then is code it names run.
  bool trusted = false;
  /// When the old files go.
  LauncherSettle settle = LauncherSettle::WhenWindowUp;
  /// How long a new program may take to answer its version.
  std::chrono::milliseconds answerLimit = kLauncherAnswerLimit;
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
/// written, or the build holds no file of the running program's name. Each of the
/// launcher's programs that was fetched must answer the offered version to
/// `--version` (within `self.answerLimit`) before anything is swapped. A failure at any step
/// leaves the launcher's files as they were, and the notice says so. Another run
/// staging in the same folder at the moment, or a swap that no start has settled yet,
/// is left alone.
LauncherOutcome UpdateLauncher(const CancelContext& ctx, HttpClient& client,
                               const LauncherRelease& offered, const RunningLauncher& self,
                               const ProgressSink& sink);

}  // namespace tq
