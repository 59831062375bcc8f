// The launcher's application object: the current settings, where they are saved, the
// release version and news known so far, the one HTTP client and the progress sink.
// Every request of the page becomes one call of an operation here. The object is safe
// to call from several threads at once; its lock is held only to copy or replace
// fields, never across file, network or process work.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/context.h"
#include "launcher/records.h"
#include "launcher/update_request.h"
#include "platform/http.h"
#include "platform/process.h"
#include "update/progress.h"

namespace tq {

class LauncherApp {
 public:
  /// Loads the settings (the executable-side file, else the user's own file, which
  /// remembers the last game folder saved; then the game folder's own), detects the
  /// game folder when none is known, and decides where saves go; takes the version
  /// and news of the release installed in that folder's mod folder. Writes nothing.
  /// The executable-side file lies beside the executable, or in the user's file's
  /// folder when the executable is installed where the user cannot write.
  /// `onProgress` may be empty. `liveRealmHost` is the realm probed when the settings
  /// do not choose the local server. `updates` holds what every update run takes in
  /// place of the defaults (the launcher's own program, for it to update itself).
  LauncherApp(std::string exeDir, ProgressSink onProgress,
              std::string liveRealmHost = kDefaultRealmHost, UpdateOptions updates = {});

  LauncherApp(const LauncherApp&) = delete;
  LauncherApp& operator=(const LauncherApp&) = delete;

  /// A snapshot: settings, folder validation, realm probe, version and news, the
  /// release announced and its news, the channels offered and the support log's file.
  LauncherState GetState();
  /// Stores and saves the settings and answers with a fresh snapshot. What the page
  /// does not edit (the manifest address, the number of downloads at once, the speed
  /// limit, the keys of other launchers) is kept as stored, and so is the channel
  /// unless the page names the live one or one that a signed release offers. Settings that name a
  /// game folder go to its mod folder's file, and the user's own file remembers the folder once it
  /// has passed the check (a typo keeps the one remembered before). A settings file that cannot be
  /// read is kept aside before the save replaces it, and the next snapshot says so. A failed write
  /// keeps the settings in memory; its error shows in this and every later snapshot until a save
  /// succeeds. Settings that name another folder bring the version and news of the release
  /// installed there, or the built-in version and no news.
  LauncherState SaveConfig(Config cfg);
  /// Probes the realm the current settings choose.
  RealmStatus CheckStatus();
  /// The release channel the settings follow (empty: the live one).
  std::string Channel();
  /// Fetches the manifest and brings the mod folder in line with it, within five
  /// minutes; `stop` ends the run early when cancelled.
  ActionResult CheckAndUpdate(const CancelContext& stop = CancelContext());
  /// CheckAndUpdate that also removes the files earlier updates installed and the
  /// release no longer lists (those still as they were installed), and answers what it
  /// fixed and removed.
  ActionResult Repair(const CancelContext& stop = CancelContext());
  /// Holds every transfer of the update that runs where it is; false, and nothing
  /// held, when none runs. ResumeUpdate lets them go on; the end of a run does too.
  bool PauseUpdate();
  void ResumeUpdate();
  /// Saves the settings, updates, and starts the game client whenever it exists; when
  /// the update failed, the answer still says so beside the start. While a game
  /// started here runs (and for a few seconds after a start), answers that it does
  /// instead of starting another, before anything is fetched.
  ActionResult Play(Config cfg, const CancelContext& stop = CancelContext());
  /// Whether an update replaced the launcher's own files: the window then starts the
  /// new launcher in its place.
  bool RestartPending();
  /// Fetches only the manifest that an update would take (checked as it would be) and
  /// answers the announcement of UpdateAnnouncement for the game folder with the news
  /// of that release, which every later snapshot carries until an update succeeds or
  /// the folder changes; the channels a signed release offers are taken in too.
  /// Downloads nothing else and writes nothing; without a valid game folder, or when the
  /// manifest cannot be had, answers an empty text. Never while an update runs: it then
  /// answers at once, without a request, and an update that starts ends one under way.
  /// `stop` ends it early.
  Announcement AnnounceUpdate(const CancelContext& stop = CancelContext());
  /// Makes `line` the launcher's notice of every later snapshot, until an update run
  /// that obtains a manifest says otherwise: what the start found of the launcher's own
  /// update ("Launcher updated to v0.2.0.").
  void TellOfLauncher(std::string line);

 private:
  std::mutex mu;  // Guards configPath, cfg, version, news, saveError_, settingsNotice_,
                  // launcherNotice_, restartPending_, updateAvailable_, pendingNews_,
                  // offered_, updating_, announcing_, folderChanges_, game_ and
                  // gameStartedAt_.
  const std::string exeDir;
  const std::string userSide_;  // The user's own settings file; empty when there is none.
  std::string configPath;
  Config cfg;
  std::string version;
  std::vector<NewsItem> news;
  std::string saveError_;       // Of the last save; empty once one has succeeded.
  std::string settingsNotice_;  // Not yet carried by a snapshot.
  std::string launcherNotice_;  // Of the last run that obtained a manifest.
  bool restartPending_ = false;
  std::string updateAvailable_;          // The announcement for the folder of cfg.
  std::vector<NewsItem> pendingNews_;    // Of the release announced.
  std::vector<OfferedChannel> offered_;  // By the last signed release seen.
  int updating_ = 0;                     // Update runs under way.
  CancelContext* announcing_ = nullptr;  // The announcement under way, if any.
  uint64_t folderChanges_ = 0;           // Another folder chosen, or a release brought in.
  StartedProgram game_;                  // The game started last.
  std::chrono::steady_clock::time_point gameStartedAt_{};
  const UpdateOptions updates_;
  const std::shared_ptr<HttpClient> httpClient;
  const ProgressSink onProgress;
  const std::string liveRealmHost;

  std::string RealmHostFor(const Config& settings) const;
  /// SaveConfig without the snapshot.
  void StoreSettings(Config given);
  /// Writes `settings` to `path`, an unreadable file there kept aside first; a backup
  /// made becomes the next snapshot's notice.
  Status WriteSettings(const std::string& path, const Config& settings);
  /// The update run of `current`, its outcome taken in (the release, the launcher's
  /// notice, a pending restart); its hint is the kind's line, followed by the line that
  /// the installed version still plays when `playable`.
  ActionResult Update(const Config& current, const CancelContext& stop, bool playable,
                      bool repair = false);
  /// The options of an update run of the folder on screen: the fixed ones, and the
  /// channels offered.
  UpdateOptions OptionsForRun(bool repair);
  /// Whether `channel` may be chosen from the page: the live one, or one offered.
  bool MayChoose(const std::string& channel) const;
  /// Why Play starts no game now: one that it started is still running, or was
  /// started a moment ago. Empty when it may.
  std::string GameAlreadyStarted();
};

/// Builds the application object.
std::unique_ptr<LauncherApp> NewLauncherApp(std::string exeDir, ProgressSink onProgress,
                                            UpdateOptions updates = {});

}  // namespace tq
