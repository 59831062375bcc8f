// Retrieval of the release manifest from its addresses, each a candidate checked in
// full on its own: it names a version and is meant for the channel followed, and a
// signed release must also be signed by one of the release keys over its exact bytes
// (nothing of it is decoded before, so no file of the release is looked at), carry a
// serial not below the one accepted before, and not have expired
// (release/manifest_rules.h, release/signature_file.h). An address that fails a check
// is passed over, with its reason, for the next.
//
// Signed releases are numbered, so every address is asked and the highest serial among
// those that pass is the release: a host that serves an older one (a stale host) can
// neither hold the player back nor give a fresh install an old release, and it is named
// as passed over. Unsigned manifests carry nothing to compare: the first that passes is
// the release, and the addresses after it are not asked.
//
//   const ManifestSource source{.urls = {"https://h/m.json", "https://mirror/m.json"},
//                               .signing = Signing::Signed,
//                               .releaseKeys = keys};
//   FetchedManifest fetched = TQ_TRY(FetchManifest(ctx, client, source, &health));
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
#include "update/host_health.h"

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
  /// The highest serial accepted before on `channel` (the mod folder's memory): a
  /// signed manifest below it is refused at its address.
  int64_t acceptedSerial = 0;
  std::chrono::milliseconds switchPause = kManifestSwitchPause;
};

/// The manifest a fetch took, where it came from, and the addresses passed over.
struct FetchedManifest {
  Manifest manifest;
  std::string url;  // As given in the source.
  /// Each other address asked, without its user information, and why its manifest is
  /// not the one taken: a failed check, or (signed) an older serial, or another release
  /// under the same serial.
  std::vector<PassedOver> passedOver;
};

/// The manifest of `source.urls` that passes every check (signed: the highest serial
/// of those that pass, the first of them when several have it), each address passed
/// over written to the support log. When none passes, the one address's failure, or
/// for several each address's reason in one error of the first one's kind; the failure
/// at which `ctx` ended. Each address is fetched with one GET (and a signed one's
/// signature with another, at SignatureURL), asking for a compressed body, which is read
/// decoded: only a status of 200 is accepted, and only the first JSON value of the body
/// within its first kManifestLimit bytes is read (signed: the body must hold at most
/// kManifestLimit, all of it signed); a signed address whose manifest or signature
/// answers 404 is fetched again after `source.switchPause`, once. The requests go
/// through `health` (the run's
/// view of its hosts, host_health.h; none: a view of this call's own), and an address
/// with another one to fall back to waits no longer than its stall limit for a silent
/// host. Without a client, one with a 15-second limit is made for this call.
[[nodiscard]] Result<FetchedManifest> FetchManifest(const CancelContext& ctx,
                                                    std::shared_ptr<HttpClient> client,
                                                    const ManifestSource& source,
                                                    HostHealth* health = nullptr);

/// How a manifest travels: as launchers ask for it (compressed where the server has it
/// so, and then decoded), or plain, as launchers built before that got it.
enum class ManifestTransfer { AsLaunchersAsk, Plain };

/// The pieces of a signed fetch, for tools that look at a release whatever it holds.
/// The manifest's exact bytes (at most kManifestLimit), fetched as a launcher does;
/// failed requests read as FetchManifest's.
[[nodiscard]] Result<std::string> FetchManifestText(
    const CancelContext& ctx, HttpClient& client, const std::string& url,
    ManifestTransfer transfer = ManifestTransfer::AsLaunchersAsk);
/// The text of the signature file of the manifest at `manifestURL` (at most
/// kSignatureLimit bytes), from SignatureURL(manifestURL); failures read "manifest
/// signature ...".
[[nodiscard]] Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                                     const std::string& manifestURL);

}  // namespace tq
