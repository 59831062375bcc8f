#include "update/fetch_manifest.h"

#include <future>

#include "base/utc_time.h"
#include "platform/log.h"
#include "release/manifest_rules.h"
#include "release/signature_file.h"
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

// An unsigned manifest, decoded while its body arrives: past the cap the decoder sees
// the end.
Result<Manifest> FetchUnsigned(const CancelContext& ctx, HttpClient& client,
                               const std::string& url) {
  auto request = TQ_TRY(NewUpdateRequest(url, {.caching = Caching::Bypassed}));
  auto response = TQ_TRY(client.Get(ctx, request));  // Closed on every path.
  TQ_TRY(RequireOk(*response, "manifest", url));
  BoundedBody body(*response, kManifestLimit);
  auto manifest = DecodeManifest([&body] { return body.Next(); });
  if (!manifest && body.cut())
    return Wrap("invalid manifest JSON",
                Error("the document goes on past the limit of " + std::to_string(kManifestLimit) +
                          " bytes (2 MiB)",
                      ErrorKind::Refused));
  return manifest;
}

// A signed manifest: its exact bytes and its signature file, and nothing decoded
// before the signature matched.
Result<Manifest> FetchSigned(const CancelContext& ctx, HttpClient& client, const std::string& url,
                             const ManifestSource& source) {
  // The signature is asked for beside the manifest, not a round trip after it; the
  // manifest's failure is still the one told.
  CancelContext both(&ctx);
  auto signatures =
      std::async(std::launch::async, [&] { return FetchSignatureFile(both, client, url); });
  auto body = FetchManifestText(both, client, url);
  if (!body) {
    both.Cancel();
    return Fail(body.error());
  }
  const std::string signatureFile = TQ_TRY(signatures.get());
  TQ_TRY(CheckManifestSignature(*body, signatureFile, source.releaseKeys, source.newestLauncherAt));
  return DecodeManifestText(*body);
}

// What a manifest must be to be taken, whatever address it came from.
Status CheckCandidate(const Manifest& manifest, const ManifestSource& source) {
  TQ_TRY(CheckManifestVersion(manifest));
  if (source.signing == Signing::Signed)
    TQ_TRY(CheckReleaseFreshness(manifest, source.now.value_or(CurrentUtcSecond())));
  return CheckReleaseChannel(manifest, source.channel);
}

// The manifest at one address, checked in full there.
Result<Manifest> FetchCandidate(const CancelContext& ctx, HttpClient& client,
                                const std::string& url, const ManifestSource& source) {
  Manifest manifest =
      TQ_TRY(source.signing == Signing::Signed ? FetchSigned(ctx, client, url, source)
                                               : FetchUnsigned(ctx, client, url));
  TQ_TRY(CheckCandidate(manifest, source));
  return manifest;
}

}  // namespace

Result<Manifest> FetchManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                               const ManifestSource& source) {
  if (source.signing == Signing::Signed && source.releaseKeys.empty())
    return Fail("no release key to check the manifest with");
  if (source.urls.empty()) return Fail("no manifest address to fetch from");
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});
  for (size_t i = 0;; ++i) {
    const std::string& url = source.urls[i];
    auto manifest = FetchCandidate(ctx, *client, url, source);
    if (manifest) {
      LogEvent("manifest " + manifest->Version + " from " + url + " (" +
               std::to_string(manifest->Files.size()) + " files)");
      return manifest;
    }
    if (i + 1 == source.urls.size() || !ctx.Check()) return manifest;
    LogEvent("manifest from " + url + " failed, trying " + source.urls[i + 1] + ": " +
             manifest.error().message());
  }
}

Result<std::string> FetchManifestText(const CancelContext& ctx, HttpClient& client,
                                      const std::string& url) {
  return FetchBody(ctx, client, url, kManifestLimit, "manifest", RequestErrors::AsTheyAre);
}

Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                       const std::string& manifestURL) {
  return FetchBody(ctx, client, SignatureURL(manifestURL), kSignatureLimit, "manifest signature",
                   RequestErrors::Named);
}

}  // namespace tq
