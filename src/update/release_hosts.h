// The hosts a release's files can come from: each file's own address and, for a file
// whose address starts with the manifest's base address, every mirror with that start
// replaced. A file is fetched from one host, and moves to the next when the host fails
// it; whatever host served it, its content must have the listed digest. For the
// synchronisation step only.
//
//   ReleaseHosts hosts(manifest, kBodyStallWindow);
//   auto content = TQ_TRY(hosts.Stage(ctx, client, job, staged, nullptr));
//   ... verified and installed by its FileDownload (download.h) ...
//
// Moving on: a failed connection (or TLS, or name lookup), a 5xx answer and a host that
// stalls (no headers, or a body slower than kBodyStallBytes per `stall`) take the host
// out of the run; a 404, a body longer than the listed size and content with another
// digest move only that file. Any other failure (the disk, the run's end) is the file's
// failure, as it is with one host. Files are spread over the healthy hosts in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download_job.h"
#include "update/staged_file.h"

namespace tq {

class ReleaseHosts {
 public:
  /// The hosts of `manifest`'s files. `stall` is how long a host may send next to
  /// nothing before a file that has somewhere else to go leaves it.
  ReleaseHosts(const Manifest& manifest, std::chrono::milliseconds stall);
  /// Each file's own addresses only.
  ReleaseHosts() = default;

  /// Whether some file can come from more than one host.
  bool HasMirrors() const { return prefixes_.size() > 1; }
  /// Where `file` can be fetched from: its own address first, then each mirror's.
  std::vector<FileSource> SourcesOf(const ManifestFile& file) const;

  /// Makes the content of `job`'s file in `staged` (StageContent), from one host after
  /// another until one serves content with the job's digest. Safe to call from several
  /// threads at once. Fails, or gives content with another digest, as the last host
  /// tried did.
  Result<StagedContent> Stage(const CancelContext& ctx, HttpClient& client, const DownloadJob& job,
                              const StagedFile& staged, const StagedInUse* inUse);

 private:
  /// The host a file that has tried `tried` goes to next, if any: the next healthy one
  /// in turn after `start`, or, when every host is out, the first it has not tried.
  std::optional<size_t> Next(size_t start, const std::vector<bool>& tried);
  void TakeOut(size_t host);

  std::vector<std::string> prefixes_;  // The base address first; each ends in "/".
  std::chrono::milliseconds stall_{};
  std::mutex mu_;
  std::vector<bool> out_;  // Hosts that failed this run.
  size_t turn_ = 0;        // Where the next file starts.
};

}  // namespace tq
