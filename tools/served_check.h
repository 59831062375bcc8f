// Asking one host for every file a release lists, as `tqctl verify` and `tqctl publish`
// do after an upload: several files at once, the answers in the manifest's order.
//
//   auto files = ServedFilesOf(manifest, "https://mirror.example.net/tarnquill");
//   std::vector<Status> served = CheckServedFiles(ctx, client, files, CheckDepth::Sizes);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/release_check.h"

namespace tq::cli {

struct ServedFile {
  ManifestFile file;
  std::string shown;  // Its path, or a launcher file's platform and path.
};

/// Every file of `manifest` and of its launcher entry, each address that lies under the
/// manifest's base address moved to `host` (a mirror, which holds the same tree; the base
/// address itself, or an empty `host`, changes nothing).
std::vector<ServedFile> ServedFilesOf(const Manifest& manifest, std::string_view host);

/// Checks each file's addresses (CheckServedFile), a few at a time; the outcomes in the
/// order of `files`.
std::vector<Status> CheckServedFiles(const CancelContext& ctx, HttpClient& client,
                                     const std::vector<ServedFile>& files, CheckDepth depth);

}  // namespace tq::cli
