// Download, verification and installation of one release file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/records.h"
#include "platform/http.h"

namespace tq {

/// Fetches `file.URL` into `target` + ".download.tmp" while hashing it, reports
/// throttled "downloading" events through `progress`, and moves the file to `target`
/// only when its SHA-256 equals `expectedDigest` (64 lower-case hexadecimal
/// characters). `index` of `count` places the file in the run for the percentages.
/// The temporary file is gone when the call returns, whatever happened.
Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress);

}  // namespace tq
