// Retrieval of a signed release manifest: nothing of it is decoded, and so no file of
// the release is looked at, unless one of the release keys signed its exact bytes; then
// it must not have expired, nor be older than the release already installed, nor be
// meant for another channel.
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

/// The signature of a manifest is served at the manifest's address with this added to
/// its path (SignatureURL).
inline constexpr std::string_view kSignatureSuffix = ".sig";
/// The most of a signature response that is read; a longer one is refused. Room for
/// kMaxSignatureLines lines of about 120 bytes many times over.
inline constexpr size_t kSignatureLimit = 4096;

/// Where the signature of the manifest at `manifestURL` is served: the same address
/// with ".sig" added to its path, its query kept and its fragment dropped
/// ("https://h/m.json?cb=2#top" gives "https://h/m.json.sig?cb=2"), and so is its user
/// information, which no request sends. An address with no path gets "/.sig".
std::string SignatureURL(std::string_view manifestURL);

/// How long a fetch waits before it reads a manifest and its signature again, once, when
/// the host said it has one of them not (404): many hosts remove the old file before they
/// move the new one into its place (tqctl publish uploads each under a temporary name,
/// then moves it there), which takes them well under that.
inline constexpr std::chrono::milliseconds kManifestSwitchPause{1000};

/// What a signed manifest is checked with.
struct ReleaseTrust {
  /// Any one of them may have signed the manifest. Must not be empty.
  std::span<const PublicKey> keys;
  /// The manifest must expire after this. Whole seconds, as expiry times are written,
  /// so that a time long after today compares as it should.
  std::chrono::sys_seconds now;
  /// Where a player gets the newest launcher, named when the release is signed with a
  /// key that none of `keys` is.
  std::string_view newestLauncherAt = {};
  std::chrono::milliseconds switchPause = kManifestSwitchPause;
};

/// Fetches the manifest at `url` (verbatim) and its signature at SignatureURL(url) with
/// the same client, checks the signature over exactly the manifest's body (at most
/// 2 MiB, all of it), and only then decodes it as FetchManifest does. The manifest must
/// carry a serial from 1 and an expiry time after `trust.now`. Without a client, one
/// with a 15-second limit is made for this call. When the server answers either request
/// with 404, the two are fetched again after `trust.switchPause`, once.
[[nodiscard]] Result<Manifest> FetchSignedManifest(const CancelContext& ctx,
                                                   std::shared_ptr<HttpClient> client,
                                                   const std::string& url,
                                                   const ReleaseTrust& trust);

/// The pieces of FetchSignedManifest, for tools that look at a release whatever it
/// holds. The manifest's exact bytes (at most 2 MiB), fetched as a launcher does;
/// failed requests read as FetchManifest's.
[[nodiscard]] Result<std::string> FetchManifestText(const CancelContext& ctx, HttpClient& client,
                                                    const std::string& url);
/// The text of the signature file of the manifest at `manifestURL` (at most
/// kSignatureLimit bytes), from SignatureURL(manifestURL); failures read "manifest
/// signature ...".
[[nodiscard]] Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                                     const std::string& manifestURL);
/// The manifest that `text` holds: its first JSON value, as FetchManifest reads it.
[[nodiscard]] Result<Manifest> DecodeManifestText(std::string_view text);

/// Checks that `signatureFile` (the text of a .sig, see ParseSignatureFile) holds a
/// signature of exactly `manifest` by one of `keys`: a line naming a key id is tried
/// with the keys of that id only, a line naming none with every key. Fails as a player
/// should read it: when a line of a trusted key does not match, it names that key;
/// otherwise, when a line names a key that none of `keys` is (a key this launcher does
/// not know), it says where the newest launcher is (`newestLauncherAt`).
[[nodiscard]] Status CheckManifestSignature(std::span<const char> manifest,
                                            std::string_view signatureFile,
                                            std::span<const PublicKey> keys,
                                            std::string_view newestLauncherAt);

/// The checks after the signature: `manifest` has a serial and an expiry time, and has
/// not expired at `now`.
[[nodiscard]] Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now);

/// Refuses a manifest whose serial is lower than `installedSerial`; an equal one passes.
[[nodiscard]] Status CheckReleaseSerial(const Manifest& manifest, int64_t installedSerial);

/// Refuses a manifest meant for another channel than `channel` (a manifest that names
/// none is meant for the live channel).
[[nodiscard]] Status CheckReleaseChannel(const Manifest& manifest, std::string_view channel);

}  // namespace tq
