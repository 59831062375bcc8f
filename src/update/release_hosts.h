// The hosts a release's files can come from: each file's own address and, for a file
// whose address starts with the manifest's base address, every mirror with that start
// replaced. A file is fetched from one host, and moves to the next when the host fails
// it; whatever host served it, its content must have the listed digest. For the
// synchronisation step only.
//
//   ReleaseHosts hosts(manifest, health);  // The run's view of its hosts (host_health.h).
//   auto content = TQ_TRY(hosts.Stage(ctx, client, job, staged, nullptr));
//   ... verified and installed by its FileDownload (download.h) ...
//
// Moving on: every request of a file (its chunk index, compressed forms and patches as
// well as the file itself) goes through the run's view of its hosts, so a host that
// refuses the connection (or cannot be reached, or fails TLS), answers with a 5xx status
// or stalls (no headers, or a body slower than kBodyStallBytes per the view's stall
// limit) is left for the rest of the run by every kind of request; a 404, a body longer
// than the listed size and content with another digest move only that file. A form kept
// on a host that was left is not asked for, and the file falls back to its plain file
// on a mirror. Any other failure (the disk, the run's end) is the file's failure, as it
// is with one host. Files are spread over the healthy hosts in turn; a host that was left
// is asked again only by a file with no other host to go to.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download_job.h"
#include "update/host_health.h"
#include "update/staged_file.h"

namespace tq {

class ReleaseHosts {
 public:
  /// The hosts of `manifest`'s files, judged by `health` (which must outlive this), where
  /// each file also counts as served by its host.
  ReleaseHosts(const Manifest& manifest, HostHealth& health);
  /// Each file's own addresses only, without a view of their hosts.
  ReleaseHosts() = default;

  /// Whether some file can come from more than one host.
  bool HasMirrors() const { return prefixes_.size() > 1; }
  /// Where each host's files start, in the order of SourcesOf: the base address, then
  /// each mirror, each ending in "/"; empty without mirrors.
  const std::vector<std::string>& Prefixes() const { return prefixes_; }
  /// Where `file` can be fetched from: its own address first, then each mirror's.
  std::vector<FileSource> SourcesOf(const ManifestFile& file) const;
  /// Where a file of the release at `url` (a pack, its index) can be fetched from: `url`
  /// first, then each mirror's when it starts with the base address.
  std::vector<std::string> AddressesOf(const std::string& url) const;

  /// Makes the content of `job`'s file in `staged` (StageContent), from one host after
  /// another until one serves content with the job's digest. Safe to call from several
  /// threads at once. Fails, or gives content with another digest, as the last host
  /// tried did.
  Result<StagedContent> Stage(const CancelContext& ctx, HttpClient& client, const DownloadJob& job,
                              const StagedFile& staged, const StagedInUse* inUse);

 private:
  /// The source a file that has tried `tried` goes to next, if any: the next one in turn
  /// after `start` whose host has not been left, or, when every host has been, `start`
  /// for a file that has tried none.
  std::optional<size_t> Next(size_t start, const std::vector<bool>& tried,
                             const std::vector<FileSource>& sources) const;
  /// The source a file starts at: the one its kept part came from, else the next in
  /// turn, so that files are spread over the hosts.
  size_t StartOf(const DownloadJob& job, const StagedFile& staged,
                 const std::vector<FileSource>& sources);
  Result<StagedContent> StageFromEach(const CancelContext& ctx, HttpClient& client,
                                      const DownloadJob& job, const StagedFile& staged,
                                      const StagedInUse* inUse,
                                      const std::vector<FileSource>& sources);

  std::vector<std::string> prefixes_;  // The base address first; each ends in "/".
  HostHealth* health_ = nullptr;
  std::atomic<size_t> turn_ = 0;  // Where the next file starts.
};

}  // namespace tq
