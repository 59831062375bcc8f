#include "launcher/update_action.h"

#include <string>

#include "base/strings.h"
#include "launcher/config.h"
#include "platform/log.h"
#include "update/manifest.h"
#include "update/sync.h"

namespace tq {

ActionResult Failure(std::string error) {
  ActionResult r;
  r.Error = std::move(error);
  return r;
}

namespace {

// A failed update, also written to the support log.
ActionResult UpdateFailure(std::string error) {
  LogEvent("update failed: " + error);
  return Failure(std::move(error));
}

}  // namespace

std::shared_ptr<HttpClient> NewUpdateClient() {
  return NewHttpClient({.timeout = kUpdateRequestLimit, .caFile = ""});
}

ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return UpdateFailure("Select a valid Diablo II: LoD (1.14d) folder first.");

  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  const std::string manifestURL = options.manifestURL ? std::string(TrimSpace(*options.manifestURL))
                                                      : ActiveManifestURL(settings);
  auto manifest = FetchManifest(ctx, client, manifestURL);
  if (!manifest) return UpdateFailure(manifest.error().message());
  LogEvent("manifest " + manifest->Version + " from " + manifestURL + " (" +
           std::to_string(manifest->Files.size()) + " files)");

  auto summary = SyncFiles(ctx, client, ModDir(settings.D2Dir), &*manifest, onProgress);
  ActionResult r;
  r.Version = manifest->Version;
  r.News = manifest->News;
  if (!summary) {
    r.Error = summary.error().message();
    LogEvent("update failed: " + r.Error);
    return r;
  }
  LogEvent("update done: " + std::to_string(summary->Updated.size()) + " updated, " +
           std::to_string(summary->UpToDate.size()) + " up to date");
  r.OK = true;
  r.Message = summary->Updated.empty() ? "Up to date (v" + summary->Version + ")."
                                       : "Updated " + std::to_string(summary->Updated.size()) +
                                             " file(s) to v" + summary->Version + ".";
  return r;
}

}  // namespace tq
