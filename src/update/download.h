// Download, verification and installation of one release file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "release/reserved_names.h"
#include "update/progress.h"

namespace tq {

/// Where the download of `target` with the digest `expectedDigest` (64 lower-case
/// hexadecimal characters) is written before it is verified: beside the target, as
/// ".tq-" + the digest's first 16 characters + ".download.tmp". Short, so that it
/// fits wherever the target's own name does.
std::string TemporaryDownloadPath(const std::string& target, const std::string& expectedDigest);

/// Fetches `file.URL` into the temporary file (created anew; nothing already at its
/// name is followed) while hashing it, reports throttled "downloading" events through
/// `progress`, and moves the file over `target` in one step only when its SHA-256
/// equals `expectedDigest` (64 lower-case hexadecimal characters). A positive
/// `file.Size` bounds the body: a longer one, or a longer declared length, fails.
/// `index` of `count` places the file in the run for the percentages.
///
/// When the entry names a chunk index and a local copy exists, the file is first built
/// from the copy's matching chunks and ranges of the rest (delta_download.h); any
/// failure of that path falls back to the whole download. A whole download cut off
/// while reading, from a server that named a validator, keeps its temporary file and
/// the validator beside it (download_resume.h) for the next call to continue; in every
/// other case the temporary file is gone when the call returns.
Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress);

}  // namespace tq
