#include "launcher/app.h"

#include <chrono>

#include "base/build_config.h"
#include "base/paths.h"
#include "launcher/config.h"
#include "launcher/update_action.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "realm/probe.h"

namespace tq {
namespace {

std::string SettingsFileIn(const std::string& folder) {
  return JoinPath({folder, kConfigFileName});
}

}  // namespace

LauncherApp::LauncherApp(std::string exeDirectory, ProgressSink progress, std::string realmHost)
    : exeDir_(std::move(exeDirectory)),
      version_(kLauncherVersion),
      httpClient_(NewUpdateClient()),
      onProgress_(std::move(progress)),
      liveRealmHost_(std::move(realmHost)) {
  const std::string exeSide = SettingsFileIn(exeDir_);
  // A missing or broken file leaves the defaults, which is all a player needs to start.
  Config loaded = tq::LoadConfig(exeSide).first;
  if (loaded.D2Dir.empty()) loaded.D2Dir = DetectD2Dir(exeDir_);
  cfg_ = loaded;
  if (cfg_.D2Dir.empty()) {
    configPath_ = exeSide;
    return;
  }
  // Once a game folder is known, its mod folder holds the settings that count.
  configPath_ = SettingsFileIn(ModDir(cfg_.D2Dir));
  auto [modSide, error] = tq::LoadConfig(configPath_);
  if (!error && !modSide.D2Dir.empty()) cfg_ = modSide;
}

std::string LauncherApp::RealmHostFor(const Config& settings) const {
  return ActiveRealmHost(settings, liveRealmHost_);
}

std::unique_ptr<LauncherApp> NewLauncherApp(std::string exeDir, ProgressSink onProgress) {
  return std::make_unique<LauncherApp>(std::move(exeDir), std::move(onProgress));
}

LauncherState LauncherApp::GetState() {
  LauncherState state;
  {
    std::lock_guard lock(mu_);
    state.Config = cfg_;
    state.Version = version_;
    state.News = news_;
  }
  state.Validation = ValidateD2Dir(state.Config.D2Dir);
  state.Status = CheckRealmStatus(RealmHostFor(state.Config), kRealmPort, kDefaultProbeLimit);
  return state;
}

LauncherState LauncherApp::SaveConfig(Config given) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // The manifest address can only come from a settings file, never from the page.
    given.ManifestURL = cfg_.ManifestURL;
    cfg_ = given;
    if (!given.D2Dir.empty()) configPath_ = SettingsFileIn(ModDir(given.D2Dir));
    path = configPath_;
  }
  // A failed write keeps the new settings in memory; the file keeps its old content.
  (void)tq::SaveConfig(path, given);
  return GetState();
}

RealmStatus LauncherApp::CheckStatus() {
  Config current;
  {
    std::lock_guard lock(mu_);
    current = cfg_;
  }
  return CheckRealmStatus(RealmHostFor(current), kRealmPort, kDefaultProbeLimit);
}

ActionResult LauncherApp::CheckAndUpdate(const CancelContext& stop) {
  Config current;
  {
    std::lock_guard lock(mu_);
    current = cfg_;
  }
  ActionResult r = RunUpdate(stop, httpClient_, current, onProgress_);
  if (r.OK) {
    // Only a release that was brought in whole becomes the known one.
    std::lock_guard lock(mu_);
    version_ = r.Version;
    news_ = r.News;
  }
  return r;
}

ActionResult LauncherApp::Play(Config given, const CancelContext& stop) {
  SaveConfig(std::move(given));
  Config current;
  {
    std::lock_guard lock(mu_);
    current = cfg_;
  }
  if (!ValidateD2Dir(current.D2Dir).Valid)
    return Failure("Invalid Diablo II folder (missing retail 1.14d MPQs).");

  // The game starts whenever its client exists; a failed update matters only when
  // there is nothing to start.
  const ActionResult update = CheckAndUpdate(stop);
  // A player who closes the launcher during the update has not asked for the game.
  if (stop.Canceled()) return Failure(stop.Err()->message());
  const std::string exe = ClientExePath(current.D2Dir);
  if (!fs::Exists(exe)) {
    if (!update.Error.empty())
      return Failure("d2.exe not found and update failed: " + update.Error);
    return Failure("d2.exe not found at " + exe);
  }
  if (auto started = LaunchGameProcess(exe, current.D2Dir, BuildLaunchArgs(current)); !started)
    return Failure(started.error().message());

  ActionResult r;
  r.OK = true;
  r.Message = "Launched " + BaseName(exe) + " (" + RealmHostFor(current) + ")";
  return r;
}

}  // namespace tq
