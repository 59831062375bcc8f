// Building a new version of a file from the chunks of the old copy that it still
// holds and the missing ones fetched with range requests, as the file's chunk index
// (release/chunk_index.h) describes it. For the download step only.
#pragma once

#include "base/error.h"
#include "update/download_job.h"
#include "update/staged_file.h"

namespace tq {

/// Writes the file described by the index at `fetch.source.chunks` into a new staged
/// part, taking every chunk it can from the job's target (the old copy) and fetching
/// the others from `fetch.source.url` with one range request per run of adjacent
/// missing chunks (or of their frames), the next four runs' requests under way while
/// one is read. Each fetched chunk is checked against its digest in the index, and the
/// index against the job's digest and the listed size. Progress counts the bytes of the
/// new file made.
///
/// Fails, leaving no part, on any failure; so too when more than three quarters of the
/// file or more than 1,024 separate stretches of it would have to be fetched. The caller
/// then goes on with the next way. The content's digest is that of the bytes written:
/// the old copy may have changed while it was read.
Result<StagedContent> BuildFromChunks(const FileFetch& fetch);

}  // namespace tq
