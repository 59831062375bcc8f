// Bringing the mod folder in line with a release manifest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/records.h"
#include "platform/http.h"
#include "update/progress.h"

namespace tq {

/// Checks every file that `manifest` lists under `modDir` and downloads those that are
/// missing or differ, in list order, reporting to `sink`. Without a client, one with
/// a 300-second limit is made for the run. The first failure ends the run; files
/// installed before it stay. `manifest` may be null, which is an error.
Result<UpdateSummary> SyncFiles(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                const std::string& modDir, const Manifest* manifest,
                                const ProgressSink& sink);

/// The absolute path under `root` that the manifest path `path` names ("/" and "\"
/// both separate). Refuses empty and absolute paths and paths that leave `root`.
Result<std::string> SafeTargetPath(const std::string& root, const std::string& path,
                                   PathStyle style = NativePathStyle());

/// The SHA-256 of the file's content as 64 lower-case hexadecimal characters.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace tq
