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
    : exeDir(std::move(exeDirectory)),
      version(kLauncherVersion),
      httpClient(NewUpdateClient()),
      onProgress(std::move(progress)),
      liveRealmHost(std::move(realmHost)) {
  const std::string exeSide = SettingsFileIn(exeDir);
  // A missing or broken file leaves the defaults, which is all a player needs to start.
  Config loaded = tq::LoadConfig(exeSide).first;
  if (loaded.D2Dir.empty()) loaded.D2Dir = DetectD2Dir(exeDir);
  cfg = loaded;
  if (cfg.D2Dir.empty()) {
    configPath = exeSide;
    return;
  }
  // Once a game folder is known, its mod folder holds the settings that count.
  configPath = SettingsFileIn(ModDir(cfg.D2Dir));
  auto [modSide, error] = tq::LoadConfig(configPath);
  if (!error && !modSide.D2Dir.empty()) cfg = modSide;
}

std::string LauncherApp::RealmHostFor(const Config& settings) const {
  return ActiveRealmHost(settings, liveRealmHost);
}

std::unique_ptr<LauncherApp> NewLauncherApp(std::string exeDir, ProgressSink onProgress) {
  return std::make_unique<LauncherApp>(std::move(exeDir), std::move(onProgress));
}

LauncherState LauncherApp::GetState() {
  LauncherState state;
  {
    std::lock_guard lock(mu);
    state.Config = cfg;
    state.Version = version;
    state.News = news;
  }
  state.Validation = ValidateD2Dir(state.Config.D2Dir);
  state.Status = CheckRealmStatus(RealmHostFor(state.Config), kRealmPort, kDefaultProbeLimit);
  return state;
}

LauncherState LauncherApp::SaveConfig(Config given) {
  std::string path;
  {
    std::lock_guard lock(mu);
    // The manifest address can only come from a settings file, never from the page.
    given.ManifestURL = cfg.ManifestURL;
    cfg = given;
    if (!given.D2Dir.empty()) configPath = SettingsFileIn(ModDir(given.D2Dir));
    path = configPath;
  }
  // A failed write keeps the new settings in memory; the file keeps its old content.
  (void)tq::SaveConfig(path, given);
  return GetState();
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
  ActionResult r = RunUpdate(stop, httpClient, current, onProgress);
  if (r.OK) {
    // Only a release that was brought in whole becomes the known one.
    std::lock_guard lock(mu);
    version = r.Version;
    news = r.News;
  }
  return r;
}

ActionResult LauncherApp::Play(Config given, const CancelContext& stop) {
  SaveConfig(std::move(given));
  Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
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
