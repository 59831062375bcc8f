#include "update/fetch_manifest.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "base/utc_time.h"
#include "platform/http.h"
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

// A body, or why there is none; `missing` when the server said it has none (404).
struct Fetched {
  Result<std::string> body;
  bool missing = false;
};

Fetched FetchBody(const CancelContext& ctx, HttpClient& client, const std::string& url,
                  size_t limit, std::string_view what, RequestErrors errors,
                  bool compressed = true) {
  // Checked and signed is what the body holds decoded, however it travelled.
  auto request = NewUpdateRequest(url, {.caching = Caching::Bypassed, .compressed = compressed});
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

// An unsigned manifest: read up to the end of its document, and never past the cap
// (what follows the document is not pulled), then decoded.
Result<Manifest> FetchUnsigned(const CancelContext& ctx, HttpClient& client,
                               const std::string& url) {
  auto request = TQ_TRY(NewUpdateRequest(url, {.caching = Caching::Bypassed, .compressed = true}));
  auto response = TQ_TRY(client.Get(ctx, request));  // Closed on every path.
  TQ_TRY(RequireOk(*response, "manifest", url));
  BoundedBody body(*response, kManifestLimit);
  std::string text;
  // Room for all of a body of known length at once: a manifest of many files is tens
  // of MiB, which growing piece by piece would copy over and over.
  if (const int64_t length = response->ContentLength(); length > 0)
    text.reserve(std::min<uint64_t>(static_cast<uint64_t>(length), kManifestLimit));
  JsonValueEnd end;
  for (;;) {
    const std::string_view piece = TQ_TRY_WRAP("invalid manifest JSON", body.Next());
    if (piece.empty()) break;
    const std::optional<size_t> ended = end.Feed(piece);
    text.append(piece.substr(0, ended.value_or(piece.size())));
    if (ended) break;
  }
  const auto beyondTheLimit = [] {
    return Wrap("invalid manifest JSON",
                Error("the document goes on past the limit of " + std::to_string(kManifestLimit) +
                          " bytes (" + std::to_string(kManifestLimit >> 20) + " MiB)",
                      ErrorKind::Refused));
  };
  // Still open at the cap: nothing more to learn from decoding it.
  if (body.cut() && end.open()) return beyondTheLimit();
  auto manifest = DecodeManifestText(text);
  if (!manifest && body.cut()) return beyondTheLimit();
  return manifest;
}

// The exact bytes of a signed manifest once its signature holds, and whether a failure
// may be a host caught while it moves the manifest or its signature into place: many
// remove the old file first (WebDAV's MOVE, rclone's move onto an SFTP host), so either
// is missing for a moment.
struct SignedBody {
  Result<std::string> body;
  bool mayBeSwitching = false;
};

SignedBody FetchSignedBody(const CancelContext& ctx, HttpClient& client, const std::string& url,
                           const ManifestSource& source) {
  // The signature is asked for beside the manifest, not a round trip after it; the
  // manifest's failure is still the one told.
  CancelContext both(&ctx);
  auto fetching =
      std::async(std::launch::async, [&] { return FetchSignatureBody(both, client, url); });
  Fetched body = FetchManifestBody(both, client, url);
  if (!body.body) {
    both.Cancel();
    return {std::move(body.body), body.missing};
  }
  Fetched signatures = fetching.get();
  if (!signatures.body) return {Fail(signatures.body.error()), signatures.missing};
  if (auto checked = CheckManifestSignature(*body.body, *signatures.body, source.releaseKeys,
                                            source.newestLauncherAt);
      !checked)
    return {Fail(checked.error())};
  return {std::move(body.body)};
}

// Waits `pause`, or until the context ends.
void Pause(const CancelContext& ctx, std::chrono::milliseconds pause) {
  const auto until = CancelContext::Clock::now() + pause;
  while (ctx.Check() && CancelContext::Clock::now() < until)
    std::this_thread::sleep_for(std::min<CancelContext::Clock::duration>(
        std::chrono::milliseconds(100), until - CancelContext::Clock::now()));
}

// A signed manifest: its exact bytes and its signature file, and nothing decoded
// before the signature matched.
Result<Manifest> FetchSigned(const CancelContext& ctx, HttpClient& client, const std::string& url,
                             const ManifestSource& source) {
  SignedBody fetched = FetchSignedBody(ctx, client, url, source);
  if (!fetched.body && fetched.mayBeSwitching && ctx.Check()) {
    Pause(ctx, source.switchPause);
    if (ctx.Check()) fetched = FetchSignedBody(ctx, client, url, source);
  }
  const std::string body = TQ_TRY(std::move(fetched.body));
  return DecodeManifestText(body);
}

// What a manifest must be to be taken, whatever address it came from.
Status CheckCandidate(const Manifest& manifest, const ManifestSource& source) {
  TQ_TRY(CheckManifestVersion(manifest));
  if (source.signing == Signing::Unsigned) return CheckReleaseChannel(manifest, source.channel);
  TQ_TRY(CheckReleaseFreshness(manifest, source.now.value_or(CurrentUtcSecond())));
  // Each channel numbers its releases on its own.
  TQ_TRY(CheckReleaseChannel(manifest, source.channel));
  return CheckReleaseSerial(manifest, source.acceptedSerial);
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

// "serial 4 (v1.1.0)".
std::string SerialOf(const Manifest& manifest) {
  return "serial " + std::to_string(manifest.Serial) + " (v" + manifest.Version + ")";
}

// Keeps the better of the manifest taken so far and `candidate` from `url` (the higher
// serial; the one taken first when they are equal), and notes the other as passed over.
void Weigh(std::optional<FetchedManifest>& taken, Manifest candidate, const std::string& url,
           std::vector<PassedOver>& passedOver) {
  if (!taken) {
    taken = FetchedManifest{.manifest = std::move(candidate), .url = url, .passedOver = {}};
    return;
  }
  const Manifest& best = taken->manifest;
  const std::string bestFrom = WithoutUserInfo(taken->url);
  if (candidate.Serial > best.Serial) {
    passedOver.push_back({bestFrom, "its " + SerialOf(best) + " is older than " +
                                        SerialOf(candidate) + " from " + WithoutUserInfo(url)});
    taken = FetchedManifest{.manifest = std::move(candidate), .url = url, .passedOver = {}};
  } else if (candidate.Serial < best.Serial) {
    passedOver.push_back({WithoutUserInfo(url), "its " + SerialOf(candidate) + " is older than " +
                                                    SerialOf(best) + " from " + bestFrom});
  } else if (candidate != best) {
    passedOver.push_back({WithoutUserInfo(url), "its " + SerialOf(candidate) +
                                                    " lists another release than the same "
                                                    "serial from " +
                                                    bestFrom});
  }
}

// The failure of a fetch at which no address passed: the one address's own, or each
// address's reason, of the first one's kind (the first address is the release's own).
Error NonePassed(const std::vector<PassedOver>& reasons, const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string text = "no manifest address gave a release this launcher takes";
  for (const PassedOver& reason : reasons)
    text += (&reason == &reasons.front() ? ": " : "; ") + reason.address + ": " + reason.reason;
  return Error(text, errors.front().kind());
}

}  // namespace

Result<FetchedManifest> FetchManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                      const ManifestSource& source, HostHealth* health) {
  if (source.signing == Signing::Signed && source.releaseKeys.empty())
    return Fail("no release key to check the manifest with");
  if (source.urls.empty()) return Fail("no manifest address to fetch from");
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});
  HostHealth own;
  if (!health) health = &own;
  std::optional<FetchedManifest> taken;
  std::vector<PassedOver> passedOver;
  std::vector<Error> failures;
  for (size_t i = 0; i < source.urls.size(); ++i) {
    if (taken && source.signing == Signing::Unsigned) break;
    const std::string& url = source.urls[i];
    HostWatch watch(*client, *health,
                    {.elsewhere = taken.has_value() || i + 1 < source.urls.size()});
    auto candidate = FetchCandidate(ctx, watch, url, source);
    if (candidate) {
      Weigh(taken, std::move(*candidate), url, passedOver);
      continue;
    }
    if (!ctx.Check()) return Fail(candidate.error());
    passedOver.push_back({WithoutUserInfo(url), candidate.error().message()});
    failures.push_back(candidate.error());
  }
  if (!taken) return Fail(NonePassed(passedOver, failures));
  for (const PassedOver& other : passedOver)
    LogEvent("manifest at " + other.address + " passed over: " + other.reason);
  LogEvent("manifest " + taken->manifest.Version + " from " + WithoutUserInfo(taken->url) + " (" +
           std::to_string(taken->manifest.Files.size()) + " files)");
  health->ManifestChosen(taken->url, passedOver);
  taken->passedOver = std::move(passedOver);
  return std::move(*taken);
}

Result<std::string> FetchManifestText(const CancelContext& ctx, HttpClient& client,
                                      const std::string& url, ManifestTransfer transfer) {
  return FetchBody(ctx, client, url, kManifestLimit, "manifest", RequestErrors::AsTheyAre,
                   transfer == ManifestTransfer::AsLaunchersAsk)
      .body;
}

Result<std::string> FetchSignatureFile(const CancelContext& ctx, HttpClient& client,
                                       const std::string& manifestURL) {
  return FetchSignatureBody(ctx, client, manifestURL).body;
}

}  // namespace tq
