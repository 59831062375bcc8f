#include "launcher/update_action.h"

#include <string>
#include <thread>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "launcher/config.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "update/fetch_manifest.h"
#include "update/mod_state.h"
#include "update/signed_manifest.h"
#include "update/sync.h"

namespace tq {
namespace {

ActionResult ReleaseFailure(const Manifest& manifest, std::string error) {
  LogEvent("update failed: " + error);
  ActionResult r;
  r.Version = manifest.Version;
  r.News = manifest.News;
  r.Error = std::move(error);
  return r;
}

// A failed update, also written to the support log.
ActionResult UpdateFailure(std::string error) {
  LogEvent("update failed: " + error);
  return Failure(std::move(error));
}

// Refuses a release older than the mod folder has accepted and records a newer one's
// serial at once, so that a run that fails later still keeps older releases out.
// Returns the mod folder's state.
Result<ModState> AcceptRelease(const std::string& modDir, const Manifest& manifest) {
  auto state = LoadModState(modDir);
  if (!state) return Fail(state.error());
  if (auto newer = CheckReleaseSerial(manifest, state->Serial); !newer) return Fail(newer.error());
  if (manifest.Serial > state->Serial) {
    state->Serial = manifest.Serial;
    if (auto saved = SaveModState(modDir, *state); !saved)
      return Wrap("recording the release's serial", saved.error());
  }
  return state;
}

// The manifest of the first of `urls` that gives one passing every check, each address
// checked the same way; the last address's failure when none does.
Result<Manifest> FetchFirstManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                    const std::vector<std::string>& urls,
                                    const std::vector<PublicKey>& keys) {
  for (size_t i = 0;; ++i) {
    const std::string& url = urls[i];
    auto manifest = keys.empty() ? FetchManifest(ctx, client, url)
                                 : FetchSignedManifest(ctx, client, url,
                                                       {.keys = keys, .now = CurrentUtcSecond()});
    if (manifest) {
      LogEvent("manifest " + manifest->Version + " from " + url + " (" +
               std::to_string(manifest->Files.size()) + " files)");
      return manifest;
    }
    if (i + 1 == urls.size() || ctx.Err()) return manifest;
    LogEvent("manifest from " + url + " failed, trying " + urls[i + 1] + ": " +
             manifest.error().message());
  }
}

}  // namespace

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

Result<std::vector<PublicKey>> BuiltInReleaseKeys() {
  auto keys = ParseReleaseKeys(kReleasePublicKeys);
  if (!keys) return Wrap("built-in release keys", keys.error());
  return keys;
}

Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      auto key = ParsePublicKey(text.substr(at, end - at));
      if (!key) return Wrap("key " + std::to_string(keys.size() + 1), key.error());
      keys.push_back(*key);
    }
    at = end + 1;
  }
  return keys;
}

ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return UpdateFailure("Select a valid Diablo II: LoD (1.14d) folder first.");
  std::vector<PublicKey> keys;
  if (options.releaseKeys) {
    keys = *options.releaseKeys;
  } else if (auto builtIn = BuiltInReleaseKeys(); builtIn) {
    keys = std::move(*builtIn);
  } else {
    return UpdateFailure(builtIn.error().message());
  }

  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  std::vector<std::string> urls;
  for (const std::string& given : options.manifestURLs) urls.emplace_back(TrimSpace(given));
  if (urls.empty()) urls = ActiveManifestURLs(settings);
  auto manifest = FetchFirstManifest(ctx, client, urls, keys);
  if (!manifest) return UpdateFailure(manifest.error().message());

  const std::string modDir = ModDir(settings.D2Dir);
  auto lock = [&]() -> Result<std::unique_ptr<FileLock>> {
    if (auto made = fs::MkdirAll(modDir, 0755); !made) return Fail(made.error());
    return LockModFolder(modDir, kUpdateLockWait);
  }();
  if (!lock) return ReleaseFailure(*manifest, lock.error().message());

  ModState state;
  if (!keys.empty()) {
    auto accepted = AcceptRelease(modDir, *manifest);
    if (!accepted) return UpdateFailure(accepted.error().message());
    state = std::move(*accepted);
  }

  // No deadline for the files: each request has the client's limit until its headers,
  // and a file's body may take as long as it keeps moving.
  const SyncOptions sync{.parallel = options.parallel.value_or(ActiveParallelDownloads(settings))};
  auto summary = SyncFiles(stop, client, modDir, &*manifest, onProgress, sync);
  if (!summary) return ReleaseFailure(*manifest, summary.error().message());
  // The next start shows the installed release, signed or not. Without keys a state
  // file that does not read is left as it is: its serial may matter to a later build.
  bool record = true;
  if (keys.empty()) {
    auto loaded = LoadModState(modDir);
    record = loaded.has_value();
    if (loaded) state = std::move(*loaded);
  }
  if (record) {
    state.Version = manifest->Version;
    state.News = manifest->News;
    if (auto saved = SaveModState(modDir, state); !saved)
      return ReleaseFailure(*manifest,
                            "recording the installed release: " + saved.error().message());
  }
  LogEvent("update done: " + std::to_string(summary->Updated.size()) + " updated, " +
           std::to_string(summary->UpToDate.size()) + " up to date");
  ActionResult r;
  r.OK = true;
  r.Version = manifest->Version;
  r.News = manifest->News;
  r.Message = summary->Updated.empty() ? "Up to date (v" + summary->Version + ")."
                                       : "Updated " + std::to_string(summary->Updated.size()) +
                                             " file(s) to v" + summary->Version + ".";
  if (!summary->Removed.empty())
    r.Message += " Removed " + std::to_string(summary->Removed.size()) + " old file(s).";
  return r;
}

}  // namespace tq
