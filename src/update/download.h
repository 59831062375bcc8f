// Download, verification and installation of one release file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/progress.h"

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

}  // namespace tq
