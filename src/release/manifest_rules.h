// How a manifest is read, and what it must be to be taken: a version, and for a signed
// release a serial and an expiry time ahead, a serial not below the one accepted before,
// and the channel that the launcher follows. Nothing here touches the network or the
// disk: the update engine feeds the bytes and says what was accepted before.
//
//   Manifest manifest = TQ_TRY(DecodeManifestText(body));
//   TQ_TRY(CheckManifestVersion(manifest));
//   TQ_TRY(CheckReleaseChannel(manifest, "live"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "release/manifest.h"

namespace tq {

/// The most of a manifest that is read; a document still open after it is incomplete.
/// Room for a release of 100,000 files, each with its chunk index, its compressed forms
/// and a patch.
inline constexpr size_t kManifestLimit = 128 * 1024 * 1024;
/// What launchers built before larger manifests read of one: a manifest beyond it
/// reaches only the launchers built since.
inline constexpr size_t kEarlierManifestLimit = 2 * 1024 * 1024;
/// The most that a manifest's news may take, written as the mod folder's state file
/// keeps them (update/mod_state.h), which holds them within its own limit.
inline constexpr size_t kNewsLimit = 2 * 1024 * 1024;

/// The manifest that `text` holds: its first JSON value, whatever follows it, its files
/// (which make up most of a large manifest) decoded on every core. An error reads
/// "invalid manifest JSON: ...".
[[nodiscard]] Result<Manifest> DecodeManifestText(std::string_view text);

/// Refuses a decoded manifest that names no version ("invalid manifest: it names no
/// version"), or whose news take more than kNewsLimit; a signed manifest is held to it
/// as well.
[[nodiscard]] Status CheckManifestVersion(const Manifest& manifest);

/// Refuses news that take more than kNewsLimit as the state file writes them.
[[nodiscard]] Status CheckNewsSize(const std::vector<NewsItem>& news);

/// The checks of a signed manifest after its signature: it has a serial and an expiry
/// time, and has not expired at `now`. Whole seconds, as expiry times are written, so
/// that a time long after today compares as it should.
[[nodiscard]] Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now);

/// Refuses a manifest whose serial is lower than `acceptedSerial`; an equal one passes.
[[nodiscard]] Status CheckReleaseSerial(const Manifest& manifest, int64_t acceptedSerial);

/// Refuses a manifest meant for another channel than `channel` (a manifest that names
/// none is meant for the live channel).
[[nodiscard]] Status CheckReleaseChannel(const Manifest& manifest, std::string_view channel);

}  // namespace tq
