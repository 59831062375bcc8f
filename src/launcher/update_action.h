// The update action on its own: the one implementation behind the launcher's "Check
// Updates" and Play and the command-line companion's `update`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/records.h"
#include "platform/file_lock.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "release/reserved_names.h"
#include "update/launcher_update.h"
#include "update/limits.h"
#include "update/progress.h"

namespace tq {

/// How long a run waits for another one to finish before it gives up.
inline constexpr std::chrono::seconds kUpdateLockWait{3};

/// A failed action with `error` as its text.
ActionResult Failure(std::string error);

/// An HTTP client for update runs: system certificates, 120 seconds per request.
std::shared_ptr<HttpClient> NewUpdateClient();

/// Takes the update lock of the mod folder `modDir` (which must exist), its file
/// kUpdateLockFileName at the root, waiting up to `wait` for a run that holds it, so
/// that two runs (two launchers, a launcher and tqctl) never write the same files at
/// once. Held until the result goes away.
Result<std::unique_ptr<FileLock>> LockModFolder(const std::string& modDir,
                                                std::chrono::milliseconds wait);

/// The release keys built into the program (TQ_RELEASE_PUBLIC_KEYS); none when the
/// build names none. A key that does not read is an error.
[[nodiscard]] Result<std::vector<PublicKey>> BuiltInReleaseKeys();

/// The public keys in `text`, separated by blanks. A key that does not read is an error
/// that says which one it was.
[[nodiscard]] Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text);

/// What a caller may choose for one update run instead of the launcher's own choice.
struct UpdateOptions {
  /// The manifest's addresses, tried in turn until one gives a manifest that passes
  /// every check; without any, ActiveManifestURLs(settings).
  std::vector<std::string> manifestURLs = {};
  /// The keys that may sign the manifest; without them, BuiltInReleaseKeys().
  std::optional<std::vector<PublicKey>> releaseKeys = std::nullopt;
  /// The release channel followed; without it, ActiveChannel(settings).
  std::optional<std::string> channel = std::nullopt;
  /// How many files are fetched at once; without it, ActiveParallelDownloads(settings).
  std::optional<int> parallel = std::nullopt;
  /// The running program's file (ExecutablePath() at its start) when it updates itself
  /// from the manifest's "launcher" entry; empty: it does not.
  std::string launcherProgram = {};
  /// When the old launcher files go after a swap (update/launcher_update.h).
  LauncherSettle launcherSettle = LauncherSettle::WhenWindowUp;
};

/// The manifest that an update run of `settings` would take, fetched from the same
/// addresses and checked the same way (with release keys: signed by one, not expired,
/// and its serial not below the one the mod folder has accepted on its channel), but
/// without the update lock, and nothing is written.
Result<Manifest> FetchReleaseManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                      const Config& settings, const UpdateOptions& options = {});

/// Checks the game folder of `settings`, fetches the manifest they choose and brings
/// the mod folder in line with it, within five minutes or until `stop` is cancelled.
/// Never fails: a failure is `OK` false with its text in `Error`. `Version` and `News`
/// are the release's whenever a manifest was obtained (and, with release keys,
/// accepted).
///
/// A manifest meant for another channel than the one followed is refused. With release
/// keys, whatever address the manifest comes from, it is taken only when one of them
/// signed it, it has not expired and its serial is not below the highest that the mod
/// folder has accepted on its channel. Under the mod folder's update lock the serial is
/// checked and recorded before any file is fetched, and the release's version and news
/// after a successful run, in the mod folder's state file. Without keys only the
/// version and news are recorded there (the serials stay as they were), and a state
/// file that does not read is left alone.
///
/// With `options.launcherProgram`, once the mod files are done (in line or not, but not
/// cancelled), a newer launcher that the release offers for this platform replaces the
/// program's files (update/launcher_update.h): `LauncherVersion` names it then. Only a
/// manifest accepted through release keys may do that; otherwise, or when the program's
/// folder is the package manager's or may not be written, `LauncherNotice` tells the
/// player of the new launcher, as it tells of one that could not be installed.
ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options = {});

}  // namespace tq
