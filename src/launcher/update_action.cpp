#include "launcher/update_action.h"

#include <string>

#include "base/strings.h"
#include "launcher/config.h"
#include "update/manifest.h"
#include "update/sync.h"

namespace tq {

ActionResult Failure(std::string error) {
  ActionResult r;
  r.Error = std::move(error);
  return r;
}

std::shared_ptr<HttpClient> NewUpdateClient() {
  return NewHttpClient({.timeout = kUpdateRequestLimit, .caFile = ""});
}

ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return Failure("Select a valid Diablo II: LoD (1.14d) folder first.");

  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  auto manifest = FetchManifest(ctx, client,
                                options.manifestURL ? std::string(TrimSpace(*options.manifestURL))
                                                    : ActiveManifestURL(settings));
  if (!manifest) return Failure(manifest.error().message());

  // No deadline for the files: each request has the client's limit until its headers,
  // and a file's body may take as long as it keeps moving.
  auto summary = SyncFiles(stop, client, ModDir(settings.D2Dir), &*manifest, onProgress);
  ActionResult r;
  r.Version = manifest->Version;
  r.News = manifest->News;
  if (!summary) {
    r.Error = summary.error().message();
    return r;
  }
  r.OK = true;
  r.Message = summary->Updated.empty() ? "Up to date (v" + summary->Version + ")."
                                       : "Updated " + std::to_string(summary->Updated.size()) +
                                             " file(s) to v" + summary->Version + ".";
  return r;
}

}  // namespace tq
