// One update run, the one behind the launcher's "Check Updates" and Play and behind
// `tqctl update`: the manifest from its addresses (update/fetch_manifest.h), the mod
// folder's update lock and its memory of accepted serials (update/mod_state.h), the
// mod files brought in line (update/sync.h), then the launcher's own files
// (update/launcher_update.h).
//
//   const UpdateOutcome outcome = UpdateRun(stop, client, request, sink);
//   if (!outcome.status) report(outcome.status.error());
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/fetch_manifest.h"
#include "update/host_health.h"
#include "update/launcher_update.h"
#include "update/limits.h"
#include "update/progress.h"
#include "update/sync.h"

namespace tq {

/// How long a run waits for another one to finish before it gives up.
inline constexpr std::chrono::seconds kUpdateLockWait{3};

/// What one update run is to do.
struct UpdateRequest {
  /// The mod folder brought in line with the release; made when missing.
  std::string modDir;
  /// Where the manifest comes from, and what it must pass there.
  ManifestSource manifest;
  /// How many files are fetched at once.
  int parallel = kDefaultParallelDownloads;
  /// The running program's file (ExecutablePath() at its start) when it updates itself
  /// from the manifest's "launcher" entry; empty: it does not.
  std::string launcherProgram = {};
  /// How long a host may send next to nothing before a request with somewhere else to
  /// go leaves it for the rest of the run (host_health.h).
  std::chrono::milliseconds hostStall = kBodyStallWindow;
  /// When the old launcher files go after a swap.
  LauncherSettle launcherSettle = LauncherSettle::WhenWindowUp;
  /// The most bytes a second that the run downloads, all its transfers together; 0:
  /// no limit.
  int64_t maxDownloadBytesPerSecond = 0;
  /// Also removes the files that earlier runs installed and the release no longer
  /// lists (a repair). A run on another channel than the files are of repairs as well.
  bool repair = false;
};

/// What one update run did.
struct UpdateOutcome {
  /// Success: the mod folder is in line with the release.
  Status status;
  /// The release's version and news whenever a manifest was obtained (and, signed,
  /// accepted); empty otherwise.
  std::string version;
  std::vector<NewsItem> news;
  /// What the synchronisation of the mod files found and did, once it succeeded.
  UpdateSummary files;
  /// What the run did about the launcher's own files.
  LauncherOutcome launcher;
  /// Which hosts served, and which were passed over and why (HostLines tells it).
  HostReport hosts = {};
  /// The run removed the files of earlier runs that the release no longer lists, as it
  /// was asked to or since it left the channel they are of.
  bool repaired = false;
  /// The channels the run's signed release offers players (OffersOf); none otherwise.
  std::optional<std::vector<OfferedChannel>> offered = std::nullopt;
};

/// The channels that `manifest`, taken under `signing`, offers players besides the
/// live one: only a signed manifest offers any, a live one always says which (none
/// when it lists none), another channel's only when it lists some. Offers that the
/// rules refuse are left out and written to the support log.
std::optional<std::vector<OfferedChannel>> OffersOf(const Manifest& manifest, Signing signing);

/// An HTTP client for update runs: system certificates, 120 seconds per request.
std::shared_ptr<HttpClient> NewUpdateClient();

/// Takes the update lock of the mod folder `modDir` (which must exist), its file
/// kUpdateLockFileName at the root, waiting up to `wait` for a run that holds it, so
/// that two runs (two launchers, a launcher and tqctl) never write the same files at
/// once. Held until the result goes away.
[[nodiscard]] Result<std::unique_ptr<FileLock>> LockModFolder(const std::string& modDir,
                                                              std::chrono::milliseconds wait);

/// The manifest that UpdateRun(request) would take, fetched from the same addresses and
/// checked the same way (signed: at each address its serial also not below the one the
/// mod folder has accepted on its channel), but without the update lock, and nothing
/// is written.
[[nodiscard]] Result<Manifest> FetchReleaseManifest(const CancelContext& ctx,
                                                    std::shared_ptr<HttpClient> client,
                                                    const UpdateRequest& request);

/// Fetches the manifest that `request` names and brings its mod folder in line with it:
/// the manifest within five minutes, each file for as long as it keeps moving, all until
/// `stop` is cancelled. Without a client, the run makes one. The request's speed limit
/// holds for every transfer of the client from the start of the run on (its gate,
/// platform/transfer_gate.h), and a pause of the client's gate holds the run's
/// transfers. A failure is written to the support log and ends the run; files installed
/// before it stay.
///
/// A signed release is taken only when its serial is not below the highest that the mod
/// folder has accepted on its channel: each manifest address is held to it, and under
/// the mod folder's update lock the serial is checked again and recorded before any file
/// is fetched, and the release's version and news after a successful run, in the mod
/// folder's state file. Unsigned, only the version
/// and news are recorded there (the serials stay as they were), and a state file that
/// does not read is left alone. The state file also keeps which files the runs
/// installed (those a failed run installed too) and of which channel, and the channels
/// a signed release offers.
///
/// With `request.launcherProgram`, once the mod files are done (in line or not, but not
/// cancelled), a newer launcher that the release offers for this platform replaces the
/// program's files; only a signed release may do that, otherwise, or when the program's
/// folder is the package manager's or may not be written, the outcome's notice tells the
/// player of the new launcher, as it tells of one that could not be installed.
UpdateOutcome UpdateRun(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                        const UpdateRequest& request, const ProgressSink& sink);

}  // namespace tq
