// Retrieval of the release manifest from its addresses, tried in turn. An address gives
// the manifest only when it passes every check there: it names a version and is meant
// for the channel followed, and a signed release must also be signed by one of the
// release keys over its exact bytes (nothing of it is decoded before, so no file of the
// release is looked at), carry a serial and not have expired
// (release/manifest_rules.h, release/signature_file.h).
//
//   const ManifestSource source{.urls = {"https://h/m.json", "https://mirror/m.json"},
//                               .signing = Signing::Signed,
//                               .releaseKeys = keys};
//   Manifest manifest = TQ_TRY(FetchManifest(ctx, client, source));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "release/channel.h"
#include "release/manifest.h"

namespace tq {

/// How long a signed fetch waits before it reads a manifest and its signature again,
/// once, when the host said it has one of them not (404): many hosts remove the old file
/// before they move the new one into its place (tqctl publish uploads each under a
/// temporary name, then moves it there), which takes them well under that.
inline constexpr std::chrono::milliseconds kManifestSwitchPause{1000};

/// Whether a manifest is taken only with a signature by a release key.
enum class Signing { Unsigned, Signed };

/// Where a release's manifest comes from, and what it must pass there.
struct ManifestSource {
  /// Tried in turn (each used verbatim) until one gives a manifest that passes every
  /// check.
  std::vector<std::string> urls;
  Signing signing = Signing::Unsigned;
  /// Any one of them may have signed the manifest; must not be empty when signed.
  std::vector<PublicKey> releaseKeys = {};
  /// A manifest meant for another channel is refused.
  std::string channel = std::string(kLiveChannel);
  /// Where a player gets the newest launcher, named when the release is signed with a
  /// key that none of `releaseKeys` is; empty: not named.
  std::string newestLauncherAt = kWebsiteURL;
  /// When a signed manifest must not have expired yet; none: the clock's second at
  /// each address.
  std::optional<std::chrono::sys_seconds> now = std::nullopt;
  std::chrono::milliseconds switchPause = kManifestSwitchPause;
};

/// The manifest of the first of `source.urls` that gives one passing every check; the
/// last address's failure when none does, or the failure at which `ctx` ended. Each
/// address is fetched with one GET (and a signed one's signature with another, at
/// SignatureURL): only a status of 200 is accepted, and only the first JSON value of the
/// body within its first 2 MiB is read (signed: the body must hold at most 2 MiB, all of
/// it signed). A signed address whose manifest or signature answers 404 is fetched again
/// after `source.switchPause`, once. Without a client, one with a 15-second limit is made
/// for this call.
[[nodiscard]] Result<Manifest> FetchManifest(const CancelContext& ctx,
                                             std::shared_ptr<HttpClient> client,
                                             const ManifestSource& source);

/// The pieces of a signed fetch, for tools that look at a release whatever it holds.
/// The manifest's exact bytes (at most 2 MiB), fetched as a launcher does; failed
/// requests read as FetchManifest's.
[[nodiscard]] Result<std::string> FetchManifestText(const CancelContext& ctx, HttpClient& client,
                                                    const std::string& url);
/// The text of the signature file of the manifest at `manifestURL` (at most
/// kSignatureLimit bytes), from SignatureURL(manifestURL); failures read "manifest
/// signature ...".
[[nodiscard]] Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                                     const std::string& manifestURL);

}  // namespace tq
