// Building a new version of a file from the chunks of the old copy that it still
// holds and the missing ones fetched with range requests, as the file's chunk index
// (chunk_index.h) describes it. For the download step only.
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

/// Writes the file described by the index at `file.Chunks` into `tempPath` (created
/// or truncated), taking every chunk it can from `localCopy` and fetching the others
/// from `file.URL` with one range request per run of adjacent missing chunks. Each
/// fetched chunk is checked against its digest in the index, the index against
/// `expectedDigest`, and the whole result against it too: on success `tempPath` holds
/// exactly the expected content, closed. On failure it is removed again, and the
/// caller downloads the file whole; so too when more than three quarters of the file
/// or more than 1,024 separate stretches of it would have to be fetched. Progress
/// counts the bytes of the new file made.
Status BuildFromChunks(const CancelContext& ctx, HttpClient& client, const std::string& localCopy,
                       const std::string& tempPath, const std::string& expectedDigest,
                       int64_t index, int64_t count, const ManifestFile& file,
                       const std::function<void(ProgressEvent)>& progress);

}  // namespace tq
