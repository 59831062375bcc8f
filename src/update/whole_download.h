// The whole file in one request, into its staged file, hashed while it streams. A
// kept part is continued with a range request when the server agrees. For the
// download step only.
#pragma once

#include <optional>

#include "base/error.h"
#include "update/download_job.h"
#include "update/staged_file.h"

namespace tq {

/// Fetches `fetch.source.url` into the staged file while hashing it, reporting
/// throttled "downloading" events. With `kept`, asks for the rest of it (If-Range its
/// validator); when the server will not continue it, or it cannot be read back, the
/// part goes and the file is fetched afresh. A positive listed size bounds the body: a
/// longer one, or a longer declared length, fails.
///
/// A large file's body cut off while reading, from a server that named a validator,
/// keeps its part and the validator beside it for the next run; on every other failure
/// the part is gone when the call returns.
Result<StagedContent> FetchWhole(const FileFetch& fetch, std::optional<KeptPart> kept);

}  // namespace tq
