// What a cut-off download leaves for the next run to continue: its temporary file,
// named after the digest it is meant to end with, and beside it the server's
// validator for that file. For the download step only.
//
//   <folder>/.tq-<first 16 hex digits of the digest>.download.tmp    the bytes so far
//   <folder>/.tq-<same 16 hex digits>.download.meta                  the validator
//
// The meta file is a few lines of text: "tq-download 1", then "target NAME" (the file's
// name in its folder), "url URL" and "validator VALUE" (a strong ETag or a
// Last-Modified date, sent back in If-Range).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/sha256.h"

namespace tq {

/// The smallest listed size for which a cut-off download is kept for the next run (and
/// its folder searched for stale parts); a smaller file is simply fetched again. A size
/// of 0 (not listed) counts as large.
inline constexpr int64_t kResumableSize = 1024 * 1024;

/// The meta file beside TemporaryDownloadPath (download.h).
std::string DownloadMetaPath(const std::string& target, const std::string& expectedDigest);

/// A kept part that a range request may continue.
struct KeptDownload {
  int64_t size = 0;
  std::string validator;
};

/// The kept part for this target and digest, when there is one fetched from `url`
/// with a validator; nothing otherwise.
std::optional<KeptDownload> FindKeptDownload(const std::string& target,
                                             const std::string& expectedDigest,
                                             const std::string& url);

/// Records the validator that a later run sends back to continue the download.
Status WriteDownloadMeta(const std::string& target, const std::string& expectedDigest,
                         const std::string& url, const std::string& validator);

/// Removes the temporary files of this target that belong to another digest, and
/// temporary files that no meta file accounts for.
void RemoveStaleDownloads(const std::string& target, const std::string& expectedDigest);

/// Feeds the first `size` bytes of the file at `path` to `digest`.
Status HashPrefix(const std::string& path, int64_t size, Sha256& digest);

}  // namespace tq
