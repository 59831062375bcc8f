// Download, verification and installation of one release file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download_job.h"
#include "update/progress.h"
#include "update/staged_file.h"

namespace tq {

/// Fetches `file.URL` into a staged file beside `target` (staged_file.h; created anew,
/// nothing already at its name is followed) while hashing it, reports throttled
/// "downloading" events through `progress`, and moves the file over `target` in one
/// step only when its SHA-256 equals `expectedDigest` (64 lower-case hexadecimal
/// characters). A positive `file.Size` bounds the body: a longer one, or a longer
/// declared length, fails. `index` of `count` places the file in the run for the
/// percentages.
///
/// When the entry names a chunk index and a local copy exists, the file is first built
/// from the copy's matching chunks and ranges of the rest (delta_download.h); any
/// failure of that path falls back to the whole download. A whole download cut off
/// while reading, from a server that named a validator, keeps its staged file and the
/// validator beside it for the next call to continue; in every other case the staged
/// file is gone when the call returns.
Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress);

// The two halves of downloadAndVerify, for a caller that makes a file's content apart
// from its install (on another thread, ahead of its turn, or from another host). The
// target's folder must exist.

/// Makes the content of `fetch.job`'s file in its staged file: the network, the writing,
/// the hashing and the file's "downloading" events, in the cheapest way that works. Its
/// digest is not checked here.
Result<StagedContent> StageContent(const FileFetch& fetch);

/// Fails with the mismatch message unless `content` has the job's digest.
Status VerifyContent(const DownloadJob& job, const StagedContent& content);

/// Fails with the mismatch message unless `content` has the job's digest; otherwise
/// moves it over the job's target in one step, once its data has reached the disk.
Status VerifyAndInstall(const DownloadJob& job, StagedContent content);

/// What is left to do once `job`'s content has been installed: a large file's meta
/// file goes.
void Installed(const DownloadJob& job, const StagedContent& content);

}  // namespace tq
