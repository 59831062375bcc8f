#include "update/signed_manifest.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "release/channel.h"
#include "update/fetch_manifest.h"
#include "update/limits.h"
#include "update/requests.h"

namespace tq {
namespace {

// How a failed request reads: the manifest's as the client says it, like an unsigned
// manifest's; the signature's behind its name.
enum class RequestErrors { AsTheyAre, Named };

// A body, or why there is none; `missing` when the server said it has none (404).
struct Fetched {
  Result<std::string> body;
  bool missing = false;
};

Fetched FetchBody(const CancelContext& ctx, HttpClient& client, const std::string& url,
                  size_t limit, std::string_view what, RequestErrors errors) {
  auto request = NewUpdateRequest(url, {.caching = Caching::Bypassed});
  if (!request) return {Fail(request.error())};
  auto response = client.Get(ctx, *request);
  if (!response)
    return {errors == RequestErrors::Named ? Wrap(std::string(what), response.error())
                                           : Fail(response.error())};
  if (auto ok = RequireOk(**response, what, url); !ok)
    return {Fail(ok.error()), (*response)->StatusCode() == 404};
  return {ReadWholeBody(**response, limit, what)};
}

Fetched FetchManifestBody(const CancelContext& ctx, HttpClient& client, const std::string& url) {
  return FetchBody(ctx, client, url, kManifestLimit, "manifest", RequestErrors::AsTheyAre);
}

Fetched FetchSignatureBody(const CancelContext& ctx, HttpClient& client,
                           const std::string& manifestURL) {
  return FetchBody(ctx, client, SignatureURL(manifestURL), kSignatureLimit, "manifest signature",
                   RequestErrors::Named);
}

}  // namespace

std::string SignatureURL(std::string_view manifestURL) {
  // User information is never sent; without it, a "#" or "?" in a password cannot pass
  // for the start of the fragment or the query.
  const std::string whole = WithoutUserInfo(manifestURL);
  const std::string_view url = std::string_view(whole).substr(0, whole.find('#'));
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t pathStart = std::min(url.find_first_of("/?", authority), url.size());
  const size_t pathEnd = std::min(url.find('?', authority), url.size());
  std::string out(url.substr(0, pathEnd));
  if (pathEnd == pathStart) out += '/';
  out += kSignatureSuffix;
  out += url.substr(pathEnd);
  return out;
}

Status CheckManifestSignature(std::span<const char> manifest, std::string_view signatureFile,
                              std::span<const PublicKey> keys, std::string_view newestLauncherAt) {
  auto lines = ParseSignatureFile(signatureFile);
  if (!lines) return Wrap("invalid manifest signature", lines.error());
  std::vector<std::string> ids;
  for (const PublicKey& key : keys) ids.push_back(KeyId(key));
  std::string mismatched;  // The first trusted key whose signature does not match.
  bool unknownKey = false;
  for (const SignatureLine& line : *lines) {
    bool named = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!line.keyId.empty() && line.keyId != ids[i]) continue;
      if (VerifySignature(keys[i], manifest, line.signature)) return {};
      named = !line.keyId.empty();
    }
    if (named && mismatched.empty()) mismatched = line.keyId;
    if (!named && !line.keyId.empty()) unknownKey = true;
  }
  // A trusted key's signature over other bytes: a manifest changed on the way, or one
  // read between the uploads of the manifest and its signature.
  if (!mismatched.empty())
    return Fail("manifest does not match its signature by release key " + mismatched,
                ErrorKind::Integrity);
  // Signatures that name no key (as one key signs, so that launchers from before key ids
  // read it too), none of them by a release key: another key, or other bytes.
  std::string text = unknownKey ? "the release is signed with a key this launcher does not know"
                                : "manifest signature does not match any release key";
  if (!newestLauncherAt.empty())
    text += unknownKey ? "; get the newest launcher from " + std::string(newestLauncherAt)
                       : " (if the release's key changed, get the newest launcher from " +
                             std::string(newestLauncherAt) + ")";
  return Fail(text, ErrorKind::Integrity);
}

Result<std::string> FetchManifestText(const CancelContext& ctx, HttpClient& client,
                                      const std::string& url) {
  return FetchManifestBody(ctx, client, url).body;
}

Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                       const std::string& manifestURL) {
  return FetchSignatureBody(ctx, client, manifestURL).body;
}

Result<Manifest> DecodeManifestText(std::string_view text) {
  // Read exactly as a fetched manifest is: the first value, nothing after it.
  bool given = false;
  ByteSource source = [&]() -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return text;
  };
  Manifest manifest;
  TQ_TRY_WRAP("invalid manifest JSON", DecodeFirstValue(source, &manifest));
  return manifest;
}

namespace {

// The manifest's bytes once its signature holds, and whether a failure may be a host
// caught while it moves the manifest or its signature into place: many hosts remove the
// old file first (WebDAV's MOVE, rclone's move onto an SFTP host), so either is missing
// for a moment.
struct SignedBody {
  Result<std::string> body;
  bool mayBeSwitching = false;
};

SignedBody FetchSignedBody(const CancelContext& ctx, HttpClient& client, const std::string& url,
                           const ReleaseTrust& trust) {
  Fetched body = FetchManifestBody(ctx, client, url);
  if (!body.body) return {std::move(body.body), body.missing};
  Fetched signatures = FetchSignatureBody(ctx, client, url);
  if (!signatures.body) return {Fail(signatures.body.error()), signatures.missing};
  if (auto checked =
          CheckManifestSignature(*body.body, *signatures.body, trust.keys, trust.newestLauncherAt);
      !checked)
    return {Fail(checked.error())};
  return {std::move(body.body)};
}

// Waits `pause`, or until the context ends.
void Pause(const CancelContext& ctx, std::chrono::milliseconds pause) {
  const auto until = CancelContext::Clock::now() + pause;
  while (!ctx.Err() && CancelContext::Clock::now() < until)
    std::this_thread::sleep_for(std::min<CancelContext::Clock::duration>(
        std::chrono::milliseconds(100), until - CancelContext::Clock::now()));
}

}  // namespace

Result<Manifest> FetchSignedManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                     const std::string& url, const ReleaseTrust& trust) {
  if (trust.keys.empty()) return Fail("no release key to check the manifest with");
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});

  SignedBody fetched = FetchSignedBody(ctx, *client, url, trust);
  if (!fetched.body && fetched.mayBeSwitching && !ctx.Err()) {
    Pause(ctx, trust.switchPause);
    if (!ctx.Err()) fetched = FetchSignedBody(ctx, *client, url, trust);
  }
  const std::string body = TQ_TRY(std::move(fetched.body));
  Manifest manifest = TQ_TRY(DecodeManifestText(body));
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

Status CheckReleaseChannel(const Manifest& manifest, std::string_view channel) {
  if (ChannelOf(manifest) == channel) return {};
  return Fail("manifest is for the " + Quote(ChannelOf(manifest)) +
                  " channel, and this launcher follows the " + Quote(channel) + " channel",
              ErrorKind::Refused);
}

}  // namespace tq
