// Writing a release's packs (pack_index.h) as `tqctl manifest --chunks` publishes them,
// beside the chunk indexes: the small files of the release, their frames compressed on
// all cores, each pack and the index under the name of its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "release/compressed_forms.h"
#include "release/manifest.h"

namespace tq {

struct WrittenPacks {
  std::vector<CompressedForm> packs;  // In the index's order.
  PackIndexFile index;
  int64_t files = 0;    // Files packed (a repeated content once).
  int64_t content = 0;  // The bytes they hold.
};

/// Packs those of `files` (their digests and sizes as listed, under `root`) that are not
/// empty and smaller than kPackedFileLimit into dir/packs/<16 hex digits>.pack, and
/// their index into dir/packs/<16 hex digits>.packs; each is addressed as
/// ReleaseFileURL(baseURL, "packs/<name>"). A pack already there under its name holds
/// the same bytes and is written again as it is. With fewer than two such files nothing
/// is written. A file whose content is no longer what its entry lists is an error.
Result<WrittenPacks> WritePacks(const std::string& root, std::span<const ManifestFile> files,
                                const std::string& dir, const std::string& baseURL,
                                const CompressionSettings& settings);

}  // namespace tq
