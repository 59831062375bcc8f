#include "update/fetch_manifest.h"

#include "base/json.h"
#include "base/strings.h"
#include "update/limits.h"
#include "update/requests.h"

namespace tq {

Result<Manifest> FetchManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                               const std::string& url) {
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});

  auto request = TQ_TRY(NewUpdateRequest(url, {.caching = Caching::Bypassed, .compressed = true}));
  auto response = TQ_TRY(client->Get(ctx, request));  // Closed on every path.
  TQ_TRY(RequireOk(*response, "manifest", url));

  // Read up to the end of the document, and never past the cap; what follows the
  // document is not pulled.
  BoundedBody body(*response, kManifestLimit);
  std::string text;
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
  if (manifest) TQ_TRY(CheckManifestVersion(*manifest));
  return manifest;
}

Result<Manifest> DecodeManifestText(std::string_view text) {
  Manifest manifest;
  // The files make up most of a large manifest: they are decoded on every core.
  TQ_TRY_WRAP("invalid manifest JSON",
              DecodeFirstValueSplit(text, &manifest, "files", manifest.Files));
  return manifest;
}

Status CheckManifestVersion(const Manifest& manifest) {
  // Without a version there is no release: a null or empty document is no manifest.
  if (TrimSpace(manifest.Version).empty())
    return Fail("invalid manifest: it names no version", ErrorKind::Refused);
  TQ_TRY_WRAP("invalid manifest", CheckNewsSize(manifest.News));
  return {};
}

Status CheckNewsSize(const std::vector<NewsItem>& news) {
  // Within a manifest of at most 2 MiB, as all of them once were, news never took more;
  // the state file keeps the news of the release installed last.
  if (news.empty()) return {};
  const size_t size = ToJson(news, JsonStyle::Indented).size();
  if (size <= kNewsLimit) return {};
  return Fail("its news take " + std::to_string(size) + " bytes, more than the " +
                  std::to_string(kNewsLimit) + " a launcher keeps",
              ErrorKind::Refused);
}

}  // namespace tq
