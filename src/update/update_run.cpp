#include "update/update_run.h"

#include <algorithm>
#include <thread>

#include "base/build_config.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "release/manifest_rules.h"
#include "release/reserved_names.h"
#include "update/early_hashes.h"
#include "update/mod_state.h"

namespace tq {
namespace {

bool Signed(const UpdateRequest& request) { return request.manifest.signing == Signing::Signed; }

// A run that failed, also written to the support log.
UpdateOutcome Failed(const Error& error, const HostHealth& health) {
  LogEvent("update failed: " + error.message());
  return {.status = Fail(error),
          .version = {},
          .news = {},
          .files = {},
          .launcher = {},
          .hosts = health.Report()};
}

// A failed run that obtained the release's manifest.
UpdateOutcome ReleaseFailed(const Manifest& manifest, const Error& error, const HostHealth& health,
                            LauncherOutcome launcher = {}) {
  UpdateOutcome outcome = Failed(error, health);
  outcome.version = manifest.Version;
  outcome.news = manifest.News;
  outcome.launcher = std::move(launcher);
  return outcome;
}

// The request's manifest source, held to the serial the mod folder has accepted on its
// channel when the release is signed.
Result<ManifestSource> SourceOf(const UpdateRequest& request) {
  ManifestSource source = request.manifest;
  if (source.signing == Signing::Signed) {
    const ModState state = TQ_TRY(LoadModState(request.modDir));
    source.acceptedSerial = std::max(source.acceptedSerial, AcceptedSerial(state, source.channel));
  }
  return source;
}

Result<std::unique_ptr<FileLock>> LockForRun(const std::string& modDir) {
  TQ_TRY(fs::MkdirAll(modDir, 0755));
  return LockModFolder(modDir, kUpdateLockWait);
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
                               const Manifest& manifest, const UpdateRequest& request,
                               const ProgressSink& sink) {
  if (request.launcherProgram.empty() || manifest.Launcher.empty() || stop.Canceled()) return {};
  if (!client) client = NewUpdateClient();
  const RunningLauncher self{.program = request.launcherProgram,
                             .version = kLauncherVersion,
                             .platform = kLauncherPlatform,
                             .folder = LauncherFolderOf(ParentPath(request.launcherProgram)),
                             .trusted = Signed(request),
                             .settle = request.launcherSettle};
  return UpdateLauncher(stop, *client, manifest.Launcher, self, sink);
}

// The next start shows the installed release, signed or not. Unsigned, a state file
// that does not read is left as it is: its serial may matter to a later build.
Status RecordInstalled(const UpdateRequest& request, const Manifest& manifest, ModState state) {
  if (!Signed(request)) {
    auto loaded = LoadModState(request.modDir);
    if (!loaded) return {};
    state = std::move(*loaded);
  }
  state.Version = manifest.Version;
  state.News = manifest.News;
  TQ_TRY_WRAP("recording the installed release", SaveModState(request.modDir, state));
  return {};
}

}  // namespace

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
      return Fail(CannotWriteTo(modDir, acquired.error()));
    std::unique_ptr<FileLock> lock = TQ_TRY(std::move(acquired));
    if (lock) return lock;
    if (std::chrono::steady_clock::now() >= until)
      return Fail("another update of " + modDir +
                  " is running (launcher or tqctl); try again once it has finished");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<Manifest> FetchReleaseManifest(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                      const UpdateRequest& request) {
  const ManifestSource source = TQ_TRY(SourceOf(request));
  HostHealth health(request.hostStall);
  FetchedManifest fetched = TQ_TRY(FetchManifest(ctx, std::move(client), source, &health));
  return std::move(fetched.manifest);
}

UpdateOutcome UpdateRun(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                        const UpdateRequest& request, const ProgressSink& sink) {
  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  HostHealth health(request.hostStall);
  auto source = SourceOf(request);
  if (!source) return Failed(source.error(), health);
  // The large old copies are hashed while the manifest is on its way.
  EarlyHashes early(request.modDir);
  auto fetched = FetchManifest(ctx, client, *source, &health);
  if (!fetched) return Failed(fetched.error(), health);
  const Manifest& manifest = fetched->manifest;

  auto lock = LockForRun(request.modDir);
  if (!lock) return ReleaseFailed(manifest, lock.error(), health);
  ModState state;
  if (Signed(request)) {
    // Checked again under the lock: another run may have accepted a newer one meanwhile.
    auto accepted = AcceptRelease(request.modDir, manifest, request.manifest.channel);
    if (!accepted) return Failed(accepted.error(), health);
    state = std::move(*accepted);
  }

  // No deadline for the files: each request has the client's limit until its headers,
  // and a file's body may take as long as it keeps moving.
  auto summary = SyncFiles(stop, client, request.modDir, &manifest, sink,
                           {.parallel = request.parallel, .hosts = &health, .early = &early});
  // The launcher's files come after the mod's, in line or not: a launcher with a fault
  // may be what kept them out.
  LauncherOutcome launcher = UpdateOwnFiles(stop, client, manifest, request, sink);
  for (const std::string& line : HostLines(health.Report())) LogEvent(line);
  if (!summary) return ReleaseFailed(manifest, summary.error(), health, std::move(launcher));
  if (auto recorded = RecordInstalled(request, manifest, std::move(state)); !recorded)
    return ReleaseFailed(manifest, recorded.error(), health, std::move(launcher));
  LogEvent("update done: " + std::to_string(summary->Updated.size()) + " updated, " +
           std::to_string(summary->UpToDate.size()) + " up to date");
  return {.status = {},
          .version = manifest.Version,
          .news = manifest.News,
          .files = std::move(*summary),
          .launcher = std::move(launcher),
          .hosts = health.Report()};
}

}  // namespace tq
