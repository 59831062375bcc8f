// Download, verification and installation of one release file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download_job.h"
#include "update/progress.h"
#include "update/release_hosts.h"
#include "update/staged_file.h"

namespace tq {

/// How a file came in, for the support log: the way that made it and the bytes of the
/// bodies fetched for it, the ways that fell back and the hosts that failed it included.
struct Installed {
  Way way = Way::PlainFile;
  int64_t fetched = 0;
};

/// "kept part", "patch", "chunks", "frames", "whole stream" or "plain file".
std::string_view NameOf(Way way);

/// One file's way in, the same for every caller: its job and staged file are made here,
/// its content is made (on any thread, ahead of its turn, from one host after another)
/// and then installed.
///
///   FileDownload download({.file = file, .target = target, .digest = digest, ...});
///   auto content = TQ_TRY(download.Stage(ctx, client, hosts));
///   Installed how = TQ_TRY(download.Install(std::move(content)));
class FileDownload {
 public:
  explicit FileDownload(DownloadJob job);
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  const DownloadJob& job() const { return job_; }
  const StagedFile& staged() const { return staged_; }

  /// Makes the target's folder, then the file's content in its staged file, from the
  /// hosts of `hosts` one after another until one serves the job's digest (StageContent
  /// on each). `inUse`: the staged files of the run's other downloads. The content's
  /// digest is not checked here. Call once.
  Result<StagedContent> Stage(const CancelContext& ctx, HttpClient& client, ReleaseHosts& hosts,
                              const StagedInUse* inUse = nullptr);

  /// Fails with the mismatch message unless `content` has the job's digest.
  Status Verify(const StagedContent& content) const;
  /// Fails with the mismatch message unless `content` has the job's digest; otherwise
  /// moves it over the job's target in one step, once its data has reached the disk.
  Result<Installed> Install(StagedContent content);
  /// Install of verified content whose data has reached the disk already (flushed with
  /// many others at once: install_batch.h).
  Result<Installed> InstallFlushed(StagedContent content);

 private:
  /// What is left once `content` is in: a large file's meta file goes.
  Installed Done(const StagedContent& content) const;

  DownloadJob job_;
  StagedFile staged_;
  std::atomic<int64_t> fetched_{0};  // Counted on the threads that read the bodies.
};

/// Makes the content of `fetch.job`'s file in its staged file from `fetch.source`: the
/// network, the writing, the hashing and the file's "downloading" events, in the
/// cheapest way that works. The target's folder must exist. Its digest is not checked
/// here.
Result<StagedContent> StageContent(const FileFetch& fetch);

/// A FileDownload of `file` from its own addresses, at `target`, staged and installed on
/// this thread: fetches `file.URL` into a staged file beside `target` (staged_file.h;
/// created anew, nothing already at its name is followed) while hashing it, reports
/// throttled "downloading" events through `progress`, and moves the file over `target`
/// in one step only when its SHA-256 equals `expectedDigest` (64 lower-case hexadecimal
/// characters). A positive `file.Size` bounds the body: a longer one, or a longer
/// declared length, fails. `index` of `count` places the file in the run for the
/// percentages.
///
/// When the entry offers a patch, a chunk index or a compressed form and its conditions
/// hold, the file is first made that way; any failure of it falls back to the next way,
/// down to the plain file. A plain download cut off while reading, from a server that
/// named a validator, keeps its staged file and the validator beside it for the next
/// call to continue; in every other case the staged file is gone when the call returns.
Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress);

}  // namespace tq
