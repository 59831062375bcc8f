#include "update/signed_manifest.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "update/fetch_manifest.h"
#include "update/limits.h"
#include "update/requests.h"

namespace tq {
namespace {

// How a failed request reads: the manifest's as the client says it, like an unsigned
// manifest's; the signature's behind its name.
enum class RequestErrors { AsTheyAre, Named };

Result<std::string> FetchBody(const CancelContext& ctx, HttpClient& client, const std::string& url,
                              size_t limit, std::string_view what, RequestErrors errors) {
  auto request = TQ_TRY(NewUpdateRequest(url, {.caching = Caching::Bypassed}));
  auto response = client.Get(ctx, request);
  if (!response)
    return errors == RequestErrors::Named ? Wrap(std::string(what), response.error())
                                          : Fail(response.error());
  TQ_TRY(RequireOk(**response, what, url));
  return ReadWholeBody(**response, limit, what);
}

}  // namespace

Result<Manifest> FetchSignedManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                     const std::string& url, const ReleaseTrust& trust) {
  if (trust.keys.empty()) return Fail("no release key to check the manifest with");
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});

  auto body = FetchBody(ctx, *client, url, kManifestLimit, "manifest", RequestErrors::AsTheyAre);
  if (!body) return Fail(body.error());
  auto sigText = FetchBody(ctx, *client, url + std::string(kSignatureSuffix), kSignatureLimit,
                           "manifest signature", RequestErrors::Named);
  if (!sigText) return Fail(sigText.error());
  const Signature signature = TQ_TRY_WRAP("invalid manifest signature", ParseSignature(*sigText));
  const std::span<const char> bytes(body->data(), body->size());
  if (std::none_of(trust.keys.begin(), trust.keys.end(),
                   [&](const PublicKey& key) { return VerifySignature(key, bytes, signature); }))
    return Fail("manifest signature does not match any release key", ErrorKind::Integrity);

  // Read exactly as an unsigned manifest is: the first value, nothing after it.
  bool given = false;
  ByteSource source = [&]() -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return std::string_view(*body);
  };
  Manifest manifest;
  TQ_TRY_WRAP("invalid manifest JSON", DecodeFirstValue(source, &manifest));
  TQ_TRY(CheckManifestVersion(manifest));
  TQ_TRY(CheckReleaseFreshness(manifest, trust.now));
  return manifest;

}

Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now) {
  if (manifest.Serial == 0) return Fail("signed manifest has no serial", ErrorKind::Refused);
  if (manifest.Serial < 0)
    return Fail("signed manifest serial " + std::to_string(manifest.Serial) + " is below 1",
                ErrorKind::Refused);
  if (manifest.Expires.empty())
    return Fail("signed manifest has no expiry time", ErrorKind::Refused);
  const auto expires = ParseUtcTime(manifest.Expires);
  if (!expires)
    return Fail("signed manifest expiry time " + Quote(manifest.Expires) +
                    " is not of the form YYYY-MM-DDTHH:MM:SSZ",
                ErrorKind::Refused);
  if (now >= *expires) return Fail("manifest expired at " + manifest.Expires, ErrorKind::Refused);
  return {};
}

Status CheckReleaseSerial(const Manifest& manifest, int64_t installedSerial) {
  if (manifest.Serial < installedSerial)
    return Fail("manifest serial " + std::to_string(manifest.Serial) +
                    " is older than the installed serial " + std::to_string(installedSerial),
                ErrorKind::Refused);
  return {};
}

}  // namespace tq
