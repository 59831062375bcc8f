// Retrieval of the release manifest.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"

namespace tq {

/// The most of a manifest response that is read; a document still open after it is
/// incomplete. Room for a release of 100,000 files, each with its chunk index, its
/// compressed forms and a patch.
inline constexpr size_t kManifestLimit = 128 * 1024 * 1024;
/// What launchers built before larger manifests read of one: a manifest beyond it
/// reaches only the launchers built since.
inline constexpr size_t kEarlierManifestLimit = 2 * 1024 * 1024;
/// The most that a manifest's news may take, written as the mod folder's state file
/// keeps them (mod_state.h), which holds them within its own limit.
inline constexpr size_t kNewsLimit = 2 * 1024 * 1024;

/// Fetches and decodes the manifest at `url` (used verbatim). Without a client, one
/// with a 15-second limit is made for this call. Only a status of 200 is accepted,
/// only the first JSON value of the body is read, and only within its first 2 MiB.
/// The value must be an object that names a version.
Result<Manifest> FetchManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                               const std::string& url);

/// The manifest that `text` holds: its first JSON value, read as FetchManifest reads a
/// body (whatever follows the value is not looked at). Fails with "invalid manifest
/// JSON: <cause>".
Result<Manifest> DecodeManifestText(std::string_view text);

/// Refuses a decoded manifest that names no version ("invalid manifest: it names no
/// version"), or whose news take more than kNewsLimit; a signed manifest is held to it
/// as well.
Status CheckManifestVersion(const Manifest& manifest);

/// Refuses news that take more than kNewsLimit as the state file writes them.
Status CheckNewsSize(const std::vector<NewsItem>& news);

}  // namespace tq
