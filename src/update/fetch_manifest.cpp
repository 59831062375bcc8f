#include "update/fetch_manifest.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "update/limits.h"

namespace tq {

Result<Manifest> FetchManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                               const std::string& url) {
  if (!client) client = NewHttpClient({.timeout = kManifestRequestLimit, .caFile = {}});

  auto request = NewGetRequest(url);
  if (!request) return Fail(request.error());
  request->headers = {{"User-Agent", kUpdateUserAgent}, {"Cache-Control", "no-cache"}};

  auto response = client->Get(ctx, *request);
  if (!response) return Fail(response.error());
  HttpResponse& body = **response;  // Closed with `response` on every path.

  if (body.StatusCode() != 200)
    return Fail("manifest HTTP " + std::to_string(body.StatusCode()) + " from " + url,
                ErrorKind::HttpStatus);

  // The decoder pulls the body piece by piece; past the cap it sees the end.
  std::vector<char> buffer(65536);
  size_t left = kManifestLimit;
  bool ended = false, wantedMore = false;
  ByteSource source = [&]() -> Result<std::string_view> {
    while (!ended && left > 0) {
      auto read = body.Read(std::span<char>(buffer.data(), std::min(left, buffer.size())));
      if (!read) return Fail(read.error());
      ended = read->end;
      left -= read->size;
      if (read->size > 0) return std::string_view(buffer.data(), read->size);
    }
    wantedMore = !ended;
    return std::string_view();
  };

  Manifest manifest;
  if (auto decoded = DecodeFirstValue(source, &manifest); !decoded) {
    if (wantedMore)
      return Wrap("invalid manifest JSON",
                  Error("the document goes on past the limit of " + std::to_string(kManifestLimit) +
                            " bytes (2 MiB)",
                        ErrorKind::Refused));
    return Wrap("invalid manifest JSON", decoded.error());
  }
  TQ_TRY(CheckManifestVersion(manifest));
  return manifest;
}

Status CheckManifestVersion(const Manifest& manifest) {
  // Without a version there is no release: a null or empty document is no manifest.
  if (TrimSpace(manifest.Version).empty())
    return Fail("invalid manifest: it names no version", ErrorKind::Refused);
  return {};
}

}  // namespace tq
