#include "launcher/app.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "launcher/error_hints.h"
#include "launcher/game_managers.h"
#include "launcher/update_answer.h"
#include "launcher/update_notice.h"
#include "launcher/update_request.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "realm/probe.h"
#include "release/channel.h"
#include "update/mod_state.h"

namespace tq {
namespace {

/// How long after a start Play takes the game for running even when its process has
/// gone: a game may hand over to a process of its own, and a second click comes fast.
constexpr std::chrono::seconds kGameStartGrace{3};

std::string SettingsFileIn(const std::string& folder) {
  return JoinPath({folder, kConfigFileName});
}

// A failed Play, also written to the support log, with what the player can do.
ActionResult PlayFailure(std::string error, std::string hint = "") {
  LogEvent("play failed: " + error);
  ActionResult r = Failure(std::move(error));
  r.Hint = std::move(hint);
  return r;
}

std::string UserSettingsFile() {
  const std::string base = UserConfigDir();
  return base.empty() ? "" : JoinPath({base, kUserConfigDirName, kConfigFileName});
}

// The settings remembered in the user's own file, when it names a game folder.
std::optional<Config> Remembered(const std::string& userFile) {
  if (userFile.empty()) return std::nullopt;
  auto remembered = tq::LoadConfig(userFile);
  if (!remembered || remembered->D2Dir.empty()) return std::nullopt;
  return *remembered;
}

// What the user's own file gets: the settings, with a game folder only once it has
// passed the check. A typo, or an option ticked while the field holds one, keeps the
// folder remembered before, so that the next start still finds the game.
Config ForUserFile(const std::string& userFile, Config settings, bool valid) {
  if (valid) return settings;
  auto held = tq::LoadConfig(userFile);
  settings.D2Dir = held ? held->D2Dir : "";
  return settings;
}

// The release installed in the mod folder of `gameFolder`, shown until the next update
// replaces it: its version and news, or the built-in version and no news when none is
// (or a state file that does not read, as before any update); and the channels that a
// signed release offered there.
struct InstalledRelease {
  std::string version = kLauncherVersion;
  std::vector<NewsItem> news;
  std::vector<OfferedChannel> offered = {};
};

InstalledRelease InstalledIn(const std::string& gameFolder) {
  InstalledRelease release;
  if (gameFolder.empty()) return release;
  auto installed = LoadModState(ModDir(gameFolder));
  if (!installed) return release;
  release.offered = installed->OfferedChannels;
  if (installed->Version.empty()) return release;
  release.version = installed->Version;
  release.news = installed->News;
  return release;
}

// A channel as the support log names it.
std::string ChannelText(const std::string& channel) {
  return channel.empty() ? std::string(kLiveChannel) : channel;
}

// Holds `announcing` as the announcement under way while it lives; made under the
// lock that guards it.
class AnnouncementUnderWay {
 public:
  AnnouncementUnderWay(std::mutex& mu, CancelContext*& announcing, CancelContext& ctx)
      : mu_(mu), announcing_(announcing), ctx_(ctx) {
    announcing_ = &ctx_;
  }
  ~AnnouncementUnderWay() {
    std::lock_guard lock(mu_);
    if (announcing_ == &ctx_) announcing_ = nullptr;
  }
  AnnouncementUnderWay(const AnnouncementUnderWay&) = delete;

 private:
  std::mutex& mu_;
  CancelContext*& announcing_;
  CancelContext& ctx_;
};

}  // namespace

LauncherApp::LauncherApp(std::string exeDirectory, ProgressSink progress, std::string realmHost,
                         UpdateOptions updates)
    : exeDir(std::move(exeDirectory)),
      userSide_(UserSettingsFile()),
      version(kLauncherVersion),
      updates_(std::move(updates)),
      httpClient(NewUpdateClient()),
      onProgress(std::move(progress)),
      liveRealmHost(std::move(realmHost)) {
  // An installed launcher's folder is the system's, not the player's.
  const std::string exeSide =
      !userSide_.empty() && IsInstalledProgramFolder(exeDir) ? userSide_ : SettingsFileIn(exeDir);
  // A missing or broken file leaves the defaults, which is all a player needs to start.
  Config loaded = tq::LoadConfig(exeSide).value_or(DefaultConfig());
  if (loaded.D2Dir.empty()) {
    // The game folder the launcher lies in (or the one above, or a usual one) comes
    // first; one outside them learns the folder from the last save. The options of the
    // last save stay either way.
    if (auto remembered = Remembered(userSide_)) loaded = *remembered;
    if (std::string detected = DetectD2Dir(exeDir); !detected.empty()) loaded.D2Dir = detected;
  }
  cfg = loaded;
  if (cfg.D2Dir.empty()) {
    LogEvent("no game folder found from " + exeDir);
    configPath = exeSide;
    return;
  }
  const bool valid = ValidateD2Dir(cfg.D2Dir).Valid;
  LogEvent("game folder " + cfg.D2Dir + (valid ? "" : " (no retail archives there)"));
  // Once a game folder is known, its mod folder holds the settings that count.
  configPath = SettingsFileIn(ModDir(cfg.D2Dir));
  if (auto modSide = tq::LoadConfig(configPath); modSide && !modSide->D2Dir.empty()) cfg = *modSide;
  InstalledRelease installed = InstalledIn(cfg.D2Dir);
  version = std::move(installed.version);
  news = std::move(installed.news);
  offered_ = std::move(installed.offered);
}

std::string LauncherApp::RealmHostFor(const Config& settings) const {
  return ActiveRealmHost(settings, liveRealmHost);
}

std::unique_ptr<LauncherApp> NewLauncherApp(std::string exeDir, ProgressSink onProgress,
                                            UpdateOptions updates) {
  return std::make_unique<LauncherApp>(std::move(exeDir), std::move(onProgress), kDefaultRealmHost,
                                       std::move(updates));
}

LauncherState LauncherApp::GetState() {
  LauncherState state;
  {
    std::lock_guard lock(mu);
    state.Config = cfg;
    state.Version = version;
    state.LauncherVersion = kLauncherVersion;
    state.News = news;
    state.PendingNews = pendingNews_;
    state.Channels = offered_;
    state.SaveError = saveError_;
    state.LauncherNotice = launcherNotice_;
    state.UpdateAvailable = updateAvailable_;
    state.SettingsNotice = std::exchange(settingsNotice_, "");
  }
  state.LogFile = SupportLogPath();
  state.Validation = ValidateD2Dir(state.Config.D2Dir);
  state.Status = CheckRealmStatus(RealmHostFor(state.Config), kRealmPort, kDefaultProbeLimit);
  return state;
}

LauncherState LauncherApp::SaveConfig(Config given) {
  StoreSettings(std::move(given));
  return GetState();
}

void LauncherApp::StoreSettings(Config given) {
  const bool valid = !given.D2Dir.empty() && ValidateD2Dir(given.D2Dir).Valid;
  InstalledRelease installed = InstalledIn(given.D2Dir);
  std::string path;
  {
    std::lock_guard lock(mu);
    // What the page does not edit can only come from a settings file, never from the
    // page. The page chooses among the channels a signed release offers, and the live
    // one; the others stay as the file says.
    given.ManifestURL = cfg.ManifestURL;
    const std::string chosen(TrimSpace(given.Channel));
    given.Channel = !MayChoose(chosen) ? cfg.Channel : chosen == kLiveChannel ? "" : chosen;
    if (given.Channel != cfg.Channel) LogEvent("channel " + ChannelText(given.Channel) + " chosen");
    given.ParallelDownloads = cfg.ParallelDownloads;
    given.MaxDownloadKBps = cfg.MaxDownloadKBps;
    given.OtherKeys = cfg.OtherKeys;
    // What the page shows belongs to the folder on screen: another folder brings its
    // own release, or none.
    if (given.D2Dir != cfg.D2Dir) {
      version = std::move(installed.version);
      news = std::move(installed.news);
      offered_ = std::move(installed.offered);
      updateAvailable_.clear();
      pendingNews_.clear();
      ++folderChanges_;
    }
    // Another channel has a release of its own to announce.
    if (given.Channel != cfg.Channel) {
      updateAvailable_.clear();
      pendingNews_.clear();
      ++folderChanges_;
    }
    cfg = given;
    if (!given.D2Dir.empty()) configPath = SettingsFileIn(ModDir(given.D2Dir));
    path = configPath;
  }
  // A failed write keeps the new settings in memory and the file its old content; the
  // page says so, since the next start would not know them.
  const Config written = path == userSide_ ? ForUserFile(userSide_, given, valid) : given;
  std::string failure;
  if (auto saved = WriteSettings(path, written); !saved) {
    failure = saved.error().message();
    LogEvent("saving settings failed: " + failure);
  }
  {
    std::lock_guard lock(mu);
    saveError_ = failure;
  }
  // The next start finds the game folder even when the launcher lives elsewhere: the
  // user's own file remembers the last one that passed the check. Not reported: the
  // file written above holds the settings that count.
  if (path != userSide_ && !userSide_.empty())
    (void)WriteSettings(userSide_, ForUserFile(userSide_, given, valid));
}

Status LauncherApp::WriteSettings(const std::string& path, const Config& settings) {
  const std::string backup = TQ_TRY(KeepUnreadableSettings(path));
  if (!backup.empty()) {
    LogEvent("kept the settings file that could not be read as " + backup);
    std::lock_guard lock(mu);
    settingsNotice_ = "The settings file " + path + " could not be read; it is kept as " +
                      BaseName(backup) + " beside it, and the settings shown here were saved in " +
                      "its place.";
  }
  return tq::SaveConfig(path, settings);
}

std::string LauncherApp::Channel() {
  std::lock_guard lock(mu);
  return cfg.Channel;
}

RealmStatus LauncherApp::CheckStatus() {
  Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  return CheckRealmStatus(RealmHostFor(current), kRealmPort, kDefaultProbeLimit);
}

ActionResult LauncherApp::CheckAndUpdate(const CancelContext& stop) {
  Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  // A failed update leaves the release that is installed as it was: it still plays when
  // there is one, and a client to start it.
  return Update(current, stop, StillPlayable(current.D2Dir));
}

ActionResult LauncherApp::Repair(const CancelContext& stop) {
  Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  return Update(current, stop, StillPlayable(current.D2Dir), /*repair=*/true);
}

bool LauncherApp::PauseUpdate() {
  std::lock_guard lock(mu);
  if (updating_ == 0) return false;
  httpClient->Gate().Pause();
  LogEvent("update paused by the player");
  return true;
}

void LauncherApp::ResumeUpdate() {
  std::lock_guard lock(mu);
  if (!httpClient->Gate().Paused()) return;
  httpClient->Gate().Resume();
  LogEvent("update resumed by the player");
}

UpdateOptions LauncherApp::OptionsForRun(bool repair) {
  UpdateOptions options = updates_;
  options.repair = repair;
  std::lock_guard lock(mu);
  if (!options.offeredChannels) options.offeredChannels = offered_;
  return options;
}

bool LauncherApp::MayChoose(const std::string& channel) const {
  if (channel == kLiveChannel) return true;
  return std::any_of(offered_.begin(), offered_.end(),
                     [&](const OfferedChannel& offer) { return offer.Name == channel; });
}

ActionResult LauncherApp::Update(const Config& current, const CancelContext& stop, bool playable,
                                 bool repair) {
  {
    // No announcement is fetched while an update runs; one under way ends now.
    std::lock_guard lock(mu);
    ++updating_;
    if (announcing_) announcing_->Cancel();
  }
  std::optional<std::vector<OfferedChannel>> offered;
  ActionResult r = [&] {
    auto request = UpdateRequestFor(current, OptionsForRun(repair));
    if (!request) return UpdateFailure(request.error());
    const UpdateOutcome outcome = UpdateRun(stop, httpClient, *request, onProgress);
    offered = outcome.offered;
    return repair ? RepairAnswer(outcome, playable) : UpdateAnswer(outcome, playable);
  }();
  std::lock_guard lock(mu);
  // A pause ends with the run, so that nothing after it waits.
  if (--updating_ == 0) httpClient->Gate().Resume();
  if (offered && current.D2Dir == cfg.D2Dir) offered_ = std::move(*offered);
  if (r.OK) {
    // Only a release that was brought in whole becomes the known one.
    version = r.Version;
    news = r.News;
    updateAvailable_.clear();
    pendingNews_.clear();
    ++folderChanges_;
  }
  // A run that obtained no manifest knows nothing new of the launcher.
  if (!r.Version.empty()) launcherNotice_ = r.LauncherNotice;
  if (!r.LauncherVersion.empty()) restartPending_ = true;
  return r;
}

Announcement LauncherApp::AnnounceUpdate(const CancelContext& stop) {
  CancelContext ctx(CancelContext::Clock::now() + kUpdateRequestLimit, &stop);
  Config current;
  uint64_t changesSeen = 0;
  std::optional<AnnouncementUnderWay> underWay;
  {
    std::lock_guard lock(mu);
    if (updating_ > 0) return {};
    current = cfg;
    changesSeen = folderChanges_;
    underWay.emplace(mu, announcing_, ctx);
  }
  if (!ValidateD2Dir(current.D2Dir).Valid) return {};
  Signing signing = Signing::Unsigned;
  auto manifest = [&]() -> Result<Manifest> {
    const UpdateRequest request = TQ_TRY(UpdateRequestFor(current, OptionsForRun(false)));
    signing = request.manifest.signing;
    return FetchReleaseManifest(ctx, httpClient, request);
  }();
  if (!manifest) {
    // No network, or nothing acceptable there: the window shows what it did before. An
    // update that started has the say now.
    if (!stop.Canceled() && !ctx.Canceled())
      LogEvent("looking for an update: " + manifest.error().message());
    return {};
  }
  Announcement announced{UpdateAnnouncement(*manifest, ModDir(current.D2Dir)), {}};
  if (!announced.Text.empty()) announced.News = manifest->News;
  auto offered = OffersOf(*manifest, signing);
  std::lock_guard lock(mu);
  // An update that succeeded meanwhile, or another folder, makes this one stale.
  if (folderChanges_ != changesSeen) return {};
  if (offered) offered_ = std::move(*offered);
  updateAvailable_ = announced.Text;
  pendingNews_ = announced.News;
  return announced;
}

void LauncherApp::TellOfLauncher(std::string line) {
  std::lock_guard lock(mu);
  launcherNotice_ = std::move(line);
}

bool LauncherApp::RestartPending() {
  std::lock_guard lock(mu);
  return restartPending_;
}

std::string LauncherApp::GameAlreadyStarted() {
  std::lock_guard lock(mu);
  const bool recent = gameStartedAt_ != std::chrono::steady_clock::time_point{} &&
                      std::chrono::steady_clock::now() - gameStartedAt_ < kGameStartGrace;
  if (!game_.Running() && !recent) return "";
  return "Tarnquill Diablo 2 is already running (started from this launcher)";
}

ActionResult LauncherApp::Play(Config given, const CancelContext& stop) {
  // Nothing of a snapshot is needed here: no realm probe keeps the game waiting.
  StoreSettings(std::move(given));
  Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  if (!ValidateD2Dir(current.D2Dir).Valid)
    return PlayFailure("Invalid Diablo II folder (missing retail 1.14d MPQs).");
  // A second click starts no second game, and no update replaces the files of the one
  // that runs.
  if (std::string running = GameAlreadyStarted(); !running.empty())
    return PlayFailure(std::move(running),
                       "Switch to the game's window, or close the game before you play again.");

  // The game starts whenever its client exists; a failed update matters only when
  // there is nothing to start. Its plain line comes alone: what the failure means for the
  // game is told below.
  const ActionResult update = Update(current, stop, false);
  // A player who closes the launcher during the update has not asked for the game.
  if (stop.Canceled())
    return PlayFailure(stop.Check().error().message(), ErrorHint(ErrorKind::Canceled));
  const std::string exe = ClientExePath(current.D2Dir);
  if (!fs::Exists(exe)) {
    if (!update.Error.empty())
      return PlayFailure("d2.exe not found and update failed: " + update.Error, update.Hint);
    return PlayFailure("d2.exe not found at " + exe);
  }
  const std::vector<std::string> args = BuildLaunchArgs(current);
  // A game that a game manager installed into a Wine prefix runs in that prefix.
  const WineSetup wine = WineSetupFor(current.D2Dir);
  auto started = LaunchGameProcess(exe, current.D2Dir, args, wine);
  if (!started) return PlayFailure(started.error().message());
  {
    std::lock_guard lock(mu);
    game_ = *started;
    gameStartedAt_ = std::chrono::steady_clock::now();
  }
  std::string switches;
  for (const std::string& arg : args) switches += " " + arg;
  if (!wine.prefix.empty()) switches += " (Wine prefix " + wine.prefix + ")";
  if (!wine.program.empty()) switches += " (" + wine.program + ")";
  LogEvent("started " + exe + switches);

  ActionResult r;
  r.OK = true;
  r.Message = "Launched " + BaseName(exe) + " (" + RealmHostFor(current) + ")";
  // The result stays the start's; what the update did not do shows beside it.
  if (!update.Error.empty()) {
    r.Hint = StartedAfterFailedUpdateHint(update.Hint, InstalledModIn(current.D2Dir));
    r.UpdateError = update.Error;
  }
  return r;
}

}  // namespace tq
