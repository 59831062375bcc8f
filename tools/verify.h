// `tqctl verify`: a published release checked as players meet it. Each manifest address
// is fetched and checked as a launcher checks it (signature, expiry, channel), and each
// must hold the same release as the first one that passes; then every file of that
// release, and every form of it, is checked on each host that serves it: the files'
// own addresses and every mirror's (update/release_check.h).
//
//   VerifyRequest request{.addresses = {primary, mirror}, .keys = keys, .channel = "live"};
//   return VerifyRelease(stop, client, request, Out, Err);  // The exit status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "release/manifest.h"
#include "update/release_check.h"

namespace tq::cli {

struct VerifyRequest {
  /// The manifest's addresses; the first one that passes is the release.
  std::vector<std::string> addresses;
  /// The release keys a launcher trusts; empty: signatures are not checked.
  std::vector<PublicKey> keys;
  std::string channel;
  CheckOptions check = {};
  /// When not 0, a release of another serial fails: what a host must serve just after it
  /// was given a new one (a cache in front of it may still hold the old one).
  int64_t serial = 0;
};

/// How soon a release that launchers refuse once it has expired is warned of.
inline constexpr std::chrono::seconds kExpiresSoon = std::chrono::hours(24 * 14);

/// The warning for a release that expires within kExpiresSoon, or "".
std::string ExpiresSoon(const Manifest& release);

/// The old copies of patches in earlier releases' folders: the file of the same path in
/// one of `folders` whose SHA-256 is the patch's `From`.
OldCopyFinder OldCopiesIn(std::vector<std::string> folders);

using Print = std::function<void(std::string_view)>;

/// Checks the release that `request` names, printing one line per manifest address and
/// per file on each host, and a last line that sums up, to `out`, and notes to `err`.
/// When no address passes, its failure (or each one's) goes to `err` and nothing to
/// `out`. Returns the exit status: kExitOK when everything passed, kExitFailed when
/// anything failed (a manifest address included) or no trusted key signed the release (it
/// is checked all the same), kExitInterrupted when `stop` ended it. A release that expires
/// within 14 days is a warning on `err`.
int VerifyRelease(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                  const VerifyRequest& request, const Print& out, const Print& err);

}  // namespace tq::cli
