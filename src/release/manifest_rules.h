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

#include "base/error.h"
#include "base/json_reader.h"
#include "release/manifest.h"

namespace tq {

/// The most of a manifest that is read; a document still open after it is incomplete.
inline constexpr size_t kManifestLimit = 2 * 1024 * 1024;

/// The manifest that `source` holds: its first JSON value, whatever follows it. An error
/// reads "invalid manifest JSON: ...".
[[nodiscard]] Result<Manifest> DecodeManifest(const ByteSource& source);
/// The manifest that `text` holds, read as DecodeManifest reads it.
[[nodiscard]] Result<Manifest> DecodeManifestText(std::string_view text);

/// Refuses a decoded manifest that names no version ("invalid manifest: it names no
/// version"); a signed manifest is held to it as well.
[[nodiscard]] Status CheckManifestVersion(const Manifest& manifest);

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
