#include "update/update_run.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "release/channel.h"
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

// The mod folder's state for the run: signed, the one that accepted the release;
// unsigned, as it is, or none when it does not read (it is left as it is then: its
// serial may matter to a later build).
Result<std::optional<ModState>> StateForRun(const UpdateRequest& request,
                                            const Manifest& manifest) {
  if (Signed(request))
    return std::optional(TQ_TRY(AcceptRelease(request.modDir, manifest, request.manifest.channel)));
  auto loaded = LoadModState(request.modDir);
  if (!loaded) return std::optional<ModState>();
  return std::optional(std::move(*loaded));
}

// The files that earlier runs installed and `manifest` does not list, with the digest
// each was installed with.
std::vector<RemovedFile> StraysOf(const ModState& state, const Manifest& manifest) {
  std::unordered_set<std::string> listed;
  for (const ManifestFile& file : manifest.Files) listed.insert(file.Path);
  std::vector<RemovedFile> strays;
  for (const InstalledFile& file : state.Installed)
    if (!listed.contains(file.Path)) strays.push_back({file.Path, file.SHA256});
  return strays;
}

/// What a run did to the mod folder, for its state file.
struct RunFiles {
  std::vector<InstalledFile> installed;  // Files put in place, as they were.
  std::vector<RemovedFile> strays;       // The files of earlier runs looked at for removal.
};

// The files of a run that failed: those it put in place stay, and are the launcher's.
void RecordFailedRun(const UpdateRequest& request, std::optional<ModState> state,
                     const RunFiles& files) {
  if (!state || files.installed.empty()) return;
  RecordInstalledFiles(*state, files.installed);
  if (auto saved = SaveModState(request.modDir, *state); !saved)
    LogEvent("recording the files installed: " + saved.error().message());
}

// The next start shows the installed release, signed or not, and a later repair knows
// its files.
Status RecordInstalled(const UpdateRequest& request, const Manifest& manifest,
                       std::optional<ModState> state, const UpdateSummary& summary,
                       const RunFiles& files,
                       const std::optional<std::vector<OfferedChannel>>& offered) {
  if (!state) return {};
  // A run that changes nothing (an up-to-date check) leaves the file as it was read under
  // the lock: the state of a release of many files takes long to write and flush.
  bool changed = state->Version != manifest.Version || state->News != manifest.News ||
                 state->InstalledChannel != request.manifest.channel ||
                 (offered && state->OfferedChannels != *offered);
  state->Version = manifest.Version;
  state->News = manifest.News;
  state->InstalledChannel = request.manifest.channel;
  std::vector<InstalledFile> inLine;
  for (const ManifestFile& file : manifest.Files)
    inLine.push_back({file.Path, AsciiLower(TrimSpace(file.SHA256))});
  // A stray that stays is the player's from now on (it changed), or is gone.
  std::vector<std::string> gone = summary.Removed;
  for (const RemovedFile& stray : files.strays) gone.push_back(stray.Path);
  const size_t before = state->Installed.size();
  ForgetInstalledFiles(*state, gone);
  changed |= state->Installed.size() != before;
  changed |= RecordInstalledFiles(*state, inLine);
  if (offered) state->OfferedChannels = *offered;
  if (!changed) return {};
  TQ_TRY_WRAP("recording the installed release", SaveModState(request.modDir, *state));
  return {};
}

}  // namespace

std::optional<std::vector<OfferedChannel>> OffersOf(const Manifest& manifest, Signing signing) {
  if (signing != Signing::Signed) return std::nullopt;
  if (ChannelOf(manifest) != kLiveChannel && manifest.Channels.empty()) return std::nullopt;
  ChannelOffers offers = ValidChannelOffers(manifest);
  for (const std::string& refused : offers.refused) LogEvent("not offering " + refused);
  return std::move(offers.offered);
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
  // One client for every step, so that its speed limit holds for the run as a whole.
  if (!client) client = NewUpdateClient();
  client->Gate().SetRateLimit(request.maxDownloadBytesPerSecond);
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
  // Signed, checked again under the lock: another run may have accepted a newer one
  // meanwhile.
  auto state = StateForRun(request, manifest);
  if (!state) return Failed(state.error(), health);

  // Leaving a channel leaves none of its files behind.
  const std::string& channel = request.manifest.channel;
  const bool leaving =
      *state && !(*state)->InstalledChannel.empty() && (*state)->InstalledChannel != channel;
  const bool repair = *state && (request.repair || leaving);
  // What earlier runs installed is not known without the state: only the listed files.
  if (request.repair && !*state)
    LogEvent("repairing the listed files only: the state file does not read");
  if (leaving) LogEvent("repairing: the files are of channel " + (*state)->InstalledChannel);
  RunFiles files;
  if (repair) files.strays = StraysOf(**state, manifest);
  // No deadline for the files: each request has the client's limit until its headers,
  // and a file's body may take as long as it keeps moving.
  auto summary =
      SyncFiles(stop, client, request.modDir, &manifest, sink,
                {.parallel = request.parallel,
                 .hosts = &health,
                 .early = &early,
                 .strays = files.strays,
                 .installed = [&files](const ManifestFile& file, const std::string& digest) {
                   files.installed.push_back({file.Path, digest});
                 }});
  // The launcher's files come after the mod's, in line or not: a launcher with a fault
  // may be what kept them out.
  LauncherOutcome launcher = UpdateOwnFiles(stop, client, manifest, request, sink);
  for (const std::string& line : HostLines(health.Report())) LogEvent(line);
  if (!summary) {
    RecordFailedRun(request, std::move(*state), files);
    return ReleaseFailed(manifest, summary.error(), health, std::move(launcher));
  }
  auto offered = OffersOf(manifest, request.manifest.signing);
  if (auto recorded =
          RecordInstalled(request, manifest, std::move(*state), *summary, files, offered);
      !recorded)
    return ReleaseFailed(manifest, recorded.error(), health, std::move(launcher));
  LogEvent("update done: " + std::to_string(summary->Updated.size()) + " updated, " +
           std::to_string(summary->UpToDate.size()) + " up to date" +
           (repair ? ", " + std::to_string(summary->Removed.size()) + " removed" : ""));
  return {.status = {},
          .version = manifest.Version,
          .news = manifest.News,
          .files = std::move(*summary),
          .launcher = std::move(launcher),
          .hosts = health.Report(),
          .repaired = repair,
          .offered = std::move(offered)};
}

}  // namespace tq
