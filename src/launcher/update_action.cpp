#include "launcher/update_action.h"

#include <string>
#include <thread>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "launcher/config.h"
#include "launcher/error_hints.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "update/fetch_manifest.h"
#include "update/launcher_update.h"
#include "update/mod_state.h"
#include "update/signed_manifest.h"
#include "update/sync.h"

namespace tq {
namespace {

// A failed update, also written to the support log, with the plain line for its kind.
ActionResult UpdateFailure(const Error& error, Playable playable = Playable::No) {
  LogEvent("update failed: " + error.message());
  ActionResult r = Failure(error.message());
  r.Hint = ErrorHint(error.kind(), playable);
  return r;
}

// A failed update that obtained the release's manifest.
ActionResult ReleaseFailure(const Manifest& manifest, const Error& error, Playable playable) {
  ActionResult r = UpdateFailure(error, playable);
  r.Version = manifest.Version;
  r.News = manifest.News;
  return r;
}

// Refuses a release older than the mod folder has accepted on the channel and records
// a newer one's serial at once, so that a run that fails later still keeps older
// releases out. Returns the mod folder's state.
Result<ModState> AcceptRelease(const std::string& modDir, const Manifest& manifest,
                               std::string_view channel) {
  auto state = TQ_TRY(LoadModState(modDir));
  const int64_t accepted = AcceptedSerial(state, channel);
  TQ_TRY(CheckReleaseSerial(manifest, accepted));
  if (manifest.Serial > accepted) {
    RecordSerial(state, channel, manifest.Serial);
    TQ_TRY_WRAP("recording the release's serial", SaveModState(modDir, state));
  }
  return state;
}

// The launcher's own files, when the program updates itself and the release offers a
// launcher.
LauncherOutcome UpdateOwnFiles(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                               const Manifest& manifest, bool trusted, const UpdateOptions& options,
                               const ProgressSink& onProgress) {
  if (options.launcherProgram.empty() || manifest.Launcher.empty() || stop.Canceled()) return {};
  if (!client) client = NewUpdateClient();
  const RunningLauncher self{.program = options.launcherProgram,
                             .version = kLauncherVersion,
                             .platform = kLauncherPlatform,
                             .folder = LauncherFolderOf(ParentPath(options.launcherProgram)),
                             .trusted = trusted,
                             .settle = options.launcherSettle};
  return UpdateLauncher(stop, *client, manifest.Launcher, self, onProgress);
}

ActionResult WithLauncher(ActionResult r, const LauncherOutcome& launcher) {
  r.LauncherVersion = launcher.installed;
  r.LauncherNotice = launcher.notice;
  if (r.OK && !launcher.installed.empty())
    r.Message += " Launcher updated to v" + launcher.installed + ".";
  return r;
}

// The manifest of the first of `urls` that gives one passing every check, each address
// checked the same way; the last address's failure when none does.
Result<Manifest> FetchFirstManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                    const std::vector<std::string>& urls,
                                    const std::vector<PublicKey>& keys, std::string_view channel) {
  for (size_t i = 0;; ++i) {
    const std::string& url = urls[i];
    auto manifest =
        keys.empty()
            ? FetchManifest(ctx, client, url)
            : FetchSignedManifest(
                  ctx, client, url,
                  {.keys = keys, .now = CurrentUtcSecond(), .newestLauncherAt = kWebsiteURL});
    if (manifest) {
      if (auto own = CheckReleaseChannel(*manifest, channel); !own) manifest = Fail(own.error());
    }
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

// Where a run of `settings` takes its manifest from, and what it must pass there.
struct ReleaseSource {
  std::vector<PublicKey> keys;
  std::vector<std::string> urls;
  std::string channel;
};

Result<ReleaseSource> SourceOf(const Config& settings, const UpdateOptions& options) {
  ReleaseSource source;
  if (options.releaseKeys) {
    source.keys = *options.releaseKeys;
  } else {
    source.keys = TQ_TRY(BuiltInReleaseKeys());
  }
  for (const std::string& given : options.manifestURLs) source.urls.emplace_back(TrimSpace(given));
  if (source.urls.empty()) source.urls = ActiveManifestURLs(settings);
  source.channel =
      options.channel ? std::string(TrimSpace(*options.channel)) : ActiveChannel(settings);
  return source;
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
    auto acquired = FileLock::TryAcquire(path);
    // A folder that takes no file (read-only, not the player's) is told as the run's
    // own check before the first byte tells it.
    if (!acquired && acquired.error().kind() == ErrorKind::PermissionDenied)
      return Fail(CannotWriteTo(modDir, acquired.error(), path));
    std::unique_ptr<FileLock> lock = TQ_TRY(std::move(acquired));
    if (lock) return lock;
    if (std::chrono::steady_clock::now() >= until)
      return Fail("another update of " + modDir +
                  " is running (launcher or tqctl); try again once it has finished");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::vector<PublicKey>> BuiltInReleaseKeys() {
  return TQ_TRY_WRAP("built-in release keys", ParseReleaseKeys(kReleasePublicKeys));
}

Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      keys.push_back(TQ_TRY_WRAP("key " + std::to_string(keys.size() + 1),
                                 ParsePublicKey(text.substr(at, end - at))));
    }
    at = end + 1;
  }
  return keys;
}

Result<Manifest> FetchReleaseManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                      const Config& settings, const UpdateOptions& options) {
  const ReleaseSource source = TQ_TRY(SourceOf(settings, options));
  Manifest manifest =
      TQ_TRY(FetchFirstManifest(ctx, std::move(client), source.urls, source.keys, source.channel));
  if (!source.keys.empty()) {
    const ModState state = TQ_TRY(LoadModState(ModDir(settings.D2Dir)));
    TQ_TRY(CheckReleaseSerial(manifest, AcceptedSerial(state, source.channel)));
  }
  return manifest;
}

ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return UpdateFailure(Error("Select a valid Diablo II: LoD (1.14d) folder first."));
  auto source = SourceOf(settings, options);
  if (!source) return UpdateFailure(source.error());
  const std::vector<PublicKey>& keys = source->keys;
  const std::string& channel = source->channel;
  // A failed update leaves the game that is installed as it was.
  const Playable playable =
      fs::Exists(ClientExePath(settings.D2Dir)) ? Playable::Yes : Playable::No;

  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  // The same checks whichever address was chosen.
  auto manifest = FetchFirstManifest(ctx, client, source->urls, keys, channel);
  if (!manifest) return UpdateFailure(manifest.error(), playable);

  const std::string modDir = ModDir(settings.D2Dir);
  auto lock = [&]() -> Result<std::unique_ptr<FileLock>> {
    TQ_TRY(fs::MkdirAll(modDir, 0755));
    return LockModFolder(modDir, kUpdateLockWait);
  }();
  if (!lock) return ReleaseFailure(*manifest, lock.error(), playable);

  ModState state;
  if (!keys.empty()) {
    auto accepted = AcceptRelease(modDir, *manifest, channel);
    if (!accepted) return UpdateFailure(accepted.error(), playable);
    state = std::move(*accepted);
  }

  // No deadline for the files: each request has the client's limit until its headers,
  // and a file's body may take as long as it keeps moving.
  const SyncOptions sync{.parallel = options.parallel.value_or(ActiveParallelDownloads(settings))};
  auto summary = SyncFiles(stop, client, modDir, &*manifest, onProgress, sync);
  // The launcher's files come after the mod's, in line or not: a launcher with a fault
  // may be what kept them out.
  const LauncherOutcome launcher =
      UpdateOwnFiles(stop, client, *manifest, !keys.empty(), options, onProgress);
  if (!summary) return WithLauncher(ReleaseFailure(*manifest, summary.error(), playable), launcher);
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
      return WithLauncher(
          ReleaseFailure(*manifest, Error::Wrap("recording the installed release", saved.error()),
                         playable),
          launcher);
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
  return WithLauncher(std::move(r), launcher);
}

}  // namespace tq
