// What `tqctl inspect` tells of a published release: its manifest as it stands, who
// signed it (each signature's key id, whether that key is trusted here and whether the
// signature matches), its files and their sizes, what each file has beside its bytes
// (a chunk index), and the launcher it offers.
//
//   auto report = InspectRelease(ctx, client, "https://h/releases/manifest.json", keys);
//   Out(FormatReleaseReport(*report, CurrentUtcSecond()));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "platform/http.h"
#include "platform/signature.h"
#include "release/manifest.h"

namespace tq::cli {

/// One line of a release's signature file.
struct SignerReport {
  /// The key the line names; for a line that names none, the trusted key that made it
  /// (empty when none did).
  std::string KeyID;
  bool NamesKey = false;  // The line names its key.
  bool Trusted = false;   // A trusted key has that id (naming none: a trusted key made it).
  bool Valid = false;     // A trusted key made it over exactly the manifest's bytes.

  bool operator==(const SignerReport&) const = default;
};

template <FieldsOf<SignerReport> R, class V>
void Fields(R& r, V&& v) {
  v("keyId", r.KeyID);
  v("namesKey", r.NamesKey);
  v("trusted", r.Trusted);
  v("valid", r.Valid);
}

struct ReleaseReport {
  std::string Source;           // The manifest's address or file.
  std::string SignatureSource;  // Where its signature file was looked for.
  std::string SignatureError;   // Why no signature could be read; empty when they were.
  std::vector<SignerReport> Signers;
  std::string Channel;  // The channel the release is meant for.
  int64_t TotalSize = 0;
  Manifest Release;
};

template <FieldsOf<ReleaseReport> R, class V>
void Fields(R& r, V&& v) {
  v("source", r.Source);
  v("signatureSource", r.SignatureSource);
  v("signatureError", r.SignatureError, Omit::WhenEmpty);
  v("signers", r.Signers);
  v("channel", r.Channel);
  v("totalSize", r.TotalSize);
  v("manifest", r.Release);
}

/// Each signature of `signatureFile` over `manifest`, looked at with the `trusted` keys.
[[nodiscard]] Result<std::vector<SignerReport>> ExamineSignatures(
    std::span<const char> manifest, std::string_view signatureFile,
    std::span<const PublicKey> trusted);

/// The release whose manifest is at `source`: an http(s) address, fetched as a
/// launcher fetches it (its signature file from SignatureURL), or else a file (its
/// signature file beside it, with ".sig" added to its name). A missing or unreadable
/// signature file is reported, not an error; a manifest that cannot be read is.
[[nodiscard]] Result<ReleaseReport> InspectRelease(const CancelContext& ctx,
                                                   std::shared_ptr<HttpClient> client,
                                                   const std::string& source,
                                                   std::span<const PublicKey> trusted);

/// How far `until` lies from `now`: "in 29 days", "in 5 hours", "expired 3 minutes ago".
std::string TimeLeft(std::chrono::sys_seconds until, std::chrono::sys_seconds now);

/// Whether `source` is an http:// or https:// address rather than a file.
bool IsAddress(std::string_view source);

/// The lines a maintainer reads: one "name  value" line for each of the manifest's
/// version, publication, channel, serial and expiry (with the time left before `now`
/// reaches it), the signatures, then the files with their sizes, the removals, the
/// launcher offered with its files, and the news.
std::string FormatReleaseReport(const ReleaseReport& report, std::chrono::sys_seconds now);

/// The first lines of FormatReleaseReport: the release's version, channel, serial and
/// expiry.
std::string FormatReleaseSummary(const Manifest& release, std::chrono::sys_seconds now);

}  // namespace tq::cli
