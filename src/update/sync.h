// Bringing the mod folder in line with a release manifest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/host_health.h"
#include "update/limits.h"
#include "update/progress.h"

namespace tq {

class EarlyHashes;

/// What one synchronisation run found and did.
struct UpdateSummary {
  std::string Version;
  std::vector<std::string> Updated;   // Written as null when empty.
  std::vector<std::string> UpToDate;  // Written as null when empty.
  bool UpToDateOk = false;
  std::vector<std::string> Removed = {};  // Retired files deleted; written only when not empty.

  bool operator==(const UpdateSummary&) const = default;
};

template <FieldsOf<UpdateSummary> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("updated", r.Updated);
  v("upToDate", r.UpToDate);
  v("upToDateOk", r.UpToDateOk);
  v("removed", r.Removed, Omit::WhenEmpty);
}

/// How a synchronisation run fetches its files.
struct SyncOptions {
  /// How many files are fetched at once: 1 fetches each at its turn, on the run's own
  /// thread; more fetch the next files ahead of their turn on threads of their own
  /// (fetch_window.h), with the same events, installs and first failure.
  int parallel = kDefaultParallelDownloads;
  /// The bytes the files under way may be bringing at once (update/in_flight.h).
  int64_t bytesInFlight = kBytesInFlight;
  /// The run's view of its hosts (host_health.h), which every request of the files goes
  /// through and which tells how long a host may send (next to) nothing before a file
  /// that can come from another host leaves it; none: one of this synchronisation's own,
  /// with the stall limit of kBodyStallWindow.
  HostHealth* hosts = nullptr;
  /// The large copies of the mod folder hashed while the manifest came (early_hashes.h),
  /// whose digests the run takes instead of hashing them again; none: all are hashed here.
  EarlyHashes* early = nullptr;
  /// Files that earlier runs installed and that the release no longer lists (a repair):
  /// removed as the release's retired files are, once the new files are all in, when
  /// they still hold what was installed. Each is in the summary's Removed once gone.
  std::vector<RemovedFile> strays = {};
  /// Told each file installed, on the run's own thread, as soon as it is in place.
  std::function<void(const ManifestFile& file, const std::string& digest)> installed = {};
};

/// The failure to make a file in `folder` (`cause`) as the player reads it: "cannot
/// write to <folder>: <the system's words>" (those of the failure at the file), of the
/// cause's kind.
Error CannotWriteTo(const std::string& folder, const Error& cause);

/// Checks every file that `manifest` lists under `modDir` and downloads those that are
/// missing or differ, in list order, reporting to `sink`. Without a client, one with
/// a 300-second limit is made for the run. The first failure ends the run; files
/// installed before it stay. `manifest` may be null, which is an error.
///
/// Files whose address starts with the manifest's base address can also come from its
/// mirrors: a file moves to the next host when one fails it, and a host that fails is
/// left for the rest of the run (release_hosts.h).
Result<UpdateSummary> SyncFiles(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                const std::string& modDir, const Manifest* manifest,
                                const ProgressSink& sink, const SyncOptions& options = {});

}  // namespace tq
