#include "launcher/update_action.h"

#include <string>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "platform/fs.h"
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

Result<std::unique_ptr<FileLock>> LockModFolder(const std::string& modDir,
                                                std::chrono::milliseconds wait) {
  const std::string path = JoinPath({modDir, kUpdateLockFileName});
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = FileLock::TryAcquire(path);
    if (!lock) return Fail(lock.error());
    if (*lock) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= until)
      return Fail("another update of " + modDir +
                  " is running (launcher or tqctl); try again once it has finished");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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

  ActionResult r;
  r.Version = manifest->Version;
  r.News = manifest->News;
  const std::string modDir = ModDir(settings.D2Dir);
  std::unique_ptr<FileLock> lock;
  auto summary = [&]() -> Result<UpdateSummary> {
    if (auto made = fs::MkdirAll(modDir, 0755); !made) return Fail(made.error());
    auto locked = LockModFolder(modDir, kUpdateLockWait);
    if (!locked) return Fail(locked.error());
    lock = std::move(*locked);
    // No deadline for the files: each request has the client's limit until its
    // headers, and a file's body may take as long as it keeps moving.
    return SyncFiles(stop, client, modDir, &*manifest, onProgress);
  }();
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
