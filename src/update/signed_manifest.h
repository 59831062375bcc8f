// Retrieval of a signed release manifest: nothing of it is decoded, and so no file of
// the release is looked at, unless one of the release keys signed its exact bytes; then
// it must not have expired, nor be older than the release already installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "release/manifest.h"

namespace tq {

/// The signature of a manifest is served at the manifest's address followed by this.
inline constexpr std::string_view kSignatureSuffix = ".sig";
/// The most of a signature response that is read; a longer one is refused.
inline constexpr size_t kSignatureLimit = 4096;

/// What a signed manifest is checked with.
struct ReleaseTrust {
  /// Any one of them may have signed the manifest. Must not be empty.
  std::span<const PublicKey> keys;
  /// The manifest must expire after this. Whole seconds, as expiry times are written,
  /// so that a time long after today compares as it should.
  std::chrono::sys_seconds now;
};

/// Fetches the manifest at `url` (verbatim) and its signature at `url` + ".sig" with
/// the same client, checks the signature over exactly the manifest's body (at most
/// 2 MiB, all of it), and only then decodes it as FetchManifest does. The manifest must
/// carry a serial from 1 and an expiry time after `trust.now`. Without a client, one
/// with a 15-second limit is made for this call.
[[nodiscard]] Result<Manifest> FetchSignedManifest(const CancelContext& ctx,
                                                   std::shared_ptr<HttpClient> client,
                                                   const std::string& url,
                                                   const ReleaseTrust& trust);

/// The checks after the signature: `manifest` has a serial and an expiry time, and has
/// not expired at `now`.
[[nodiscard]] Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now);

/// Refuses a manifest whose serial is lower than `installedSerial`; an equal one passes.
[[nodiscard]] Status CheckReleaseSerial(const Manifest& manifest, int64_t installedSerial);

}  // namespace tq
