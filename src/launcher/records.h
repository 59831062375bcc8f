// The records the launcher's page sees: the player's settings, the game folder's
// check, the snapshot of the launcher's state and the answers to its actions. Each is
// followed by its JSON field list (the keys in the order they are written;
// base/json_fields.h); lists are copied with the record.
#pragma once

#include <string>
#include <vector>

#include "base/json_fields.h"
#include "realm/probe.h"
#include "release/manifest.h"

namespace tq {

/// The player's launch settings.
struct Config {
  std::string D2Dir;
  bool SkipToBNet = false;
  bool Windowed = false;
  bool NoSound = false;
  bool LocalServer = false;
  std::string ManifestURL;  // Written only when set.
  /// The release channel followed; written only when set. Empty: the live channel.
  std::string Channel = {};
  /// How many files an update fetches at once; 0 (and what is not from 1 to 16) means
  /// the launcher's default. Written only when set.
  int64_t ParallelDownloads = 0;
  /// The most kilobytes (1,000 bytes) a second that an update downloads, all its
  /// transfers together; 0 (and less) means no limit. Written only when set.
  int64_t MaxDownloadKBps = 0;
  /// The settings file's keys that this launcher does not know (a newer one's, a mod
  /// team's), as LoadConfig found them: SaveConfig writes them back after the known
  /// ones. No part of the record's JSON form: the page neither sees nor sends them.
  std::vector<JsonMember> OtherKeys = {};

  bool operator==(const Config&) const = default;
};

template <FieldsOf<Config> R, class V>
void Fields(R& r, V&& v) {
  v("d2Dir", r.D2Dir);
  v("skipToBNet", r.SkipToBNet);
  v("windowed", r.Windowed);
  v("noSound", r.NoSound);
  v("localServer", r.LocalServer);
  v("manifestUrl", r.ManifestURL, Omit::WhenEmpty);
  v("channel", r.Channel, Omit::WhenEmpty);
  v("parallelDownloads", r.ParallelDownloads, Omit::WhenEmpty);
  v("maxDownloadKBps", r.MaxDownloadKBps, Omit::WhenEmpty);
}

/// The outcome of checking a game folder for the retail archives.
struct ValidationResult {
  bool Valid = false;
  std::string Dir;
  std::vector<std::string> Missing;  // Written as null when nothing is missing.
  /// A folder was named, but there is no folder there; written only when true.
  bool NotFound = false;

  bool operator==(const ValidationResult&) const = default;
};

template <FieldsOf<ValidationResult> R, class V>
void Fields(R& r, V&& v) {
  v("valid", r.Valid);
  v("dir", r.Dir);
  v("missing", r.Missing);
  v("notFound", r.NotFound, Omit::WhenEmpty);
}

/// The snapshot the page receives on start, after a save and after every action.
struct LauncherState {
  tq::Config Config;
  ValidationResult Validation;
  RealmStatus Status;
  std::string Version;
  std::vector<NewsItem> News;  // Written only when not empty.
  /// The running launcher's own version, apart from the mod's; written only when set.
  std::string LauncherVersion = {};
  /// Why the last save of the settings did not reach the disk; written only when set.
  std::string SaveError;
  /// That a newer launcher is available and how to get it, or why it could not be
  /// installed; written only when set.
  std::string LauncherNotice = {};
  /// "Update available: v1.2.0 (241 MB)" once the release announced at start differs
  /// from the folder's; written only when set.
  std::string UpdateAvailable = {};
  /// That a settings file which could not be read was kept aside before a save
  /// replaced it: carried by the one snapshot after it happened; written only when set.
  std::string SettingsNotice = {};
  /// The news of the release that UpdateAvailable announces, as its manifest (fetched
  /// and checked as an update would check it) brings it; written only when not empty.
  std::vector<NewsItem> PendingNews = {};
  /// The channels besides the live one that a signed release offers players; written
  /// only when not empty.
  std::vector<OfferedChannel> Channels = {};
  /// The support log's file, for a player to attach to a bug report; written only when
  /// set.
  std::string LogFile = {};

  bool operator==(const LauncherState&) const = default;
};

template <FieldsOf<LauncherState> R, class V>
void Fields(R& r, V&& v) {
  v("config", r.Config);
  v("validation", r.Validation);
  v("status", r.Status);
  v("version", r.Version);
  v("launcherVersion", r.LauncherVersion, Omit::WhenEmpty);
  v("news", r.News, Omit::WhenEmpty);
  v("saveError", r.SaveError, Omit::WhenEmpty);
  v("launcherNotice", r.LauncherNotice, Omit::WhenEmpty);
  v("updateAvailable", r.UpdateAvailable, Omit::WhenEmpty);
  v("settingsNotice", r.SettingsNotice, Omit::WhenEmpty);
  v("pendingNews", r.PendingNews, Omit::WhenEmpty);
  v("channels", r.Channels, Omit::WhenEmpty);
  v("logFile", r.LogFile, Omit::WhenEmpty);
}

/// A release announced while the window is open: the announcement's line ("Update
/// available: v1.2.0 (241 MB)") and the news its manifest brings.
struct Announcement {
  std::string Text;
  std::vector<NewsItem> News;  // Written only when not empty.

  bool operator==(const Announcement&) const = default;
};

template <FieldsOf<Announcement> R, class V>
void Fields(R& r, V&& v) {
  v("text", r.Text);
  v("news", r.News, Omit::WhenEmpty);
}

/// A game folder: where the folder picker starts (the folder field's text), and the
/// folder the player picked in it (empty when the player cancelled).
struct FolderChoice {
  std::string D2Dir;

  bool operator==(const FolderChoice&) const = default;
};

template <FieldsOf<FolderChoice> R, class V>
void Fields(R& r, V&& v) {
  v("d2Dir", r.D2Dir);
}

/// The answer to the update and play actions.
struct ActionResult {
  bool OK = false;
  std::string Version;         // Written only when set.
  std::string Message;         // Written only when set.
  std::string Error;           // Written only when set.
  std::vector<NewsItem> News;  // Written only when not empty.
  /// The launcher version whose files the update installed in place of the running
  /// launcher's; written only when set.
  std::string LauncherVersion = {};
  /// As LauncherState's; written only when set.
  std::string LauncherNotice = {};
  /// What the player can do about `Error`, in one plain line; after a game started
  /// although its update failed, what happened instead. Written only when set.
  std::string Hint = {};
  /// Play started the game, but its update failed with this text; written only when
  /// set.
  std::string UpdateError = {};
  /// Of a repair: the files it fetched again, and those it removed as no longer part
  /// of the release; each written only when not empty.
  std::vector<std::string> Fixed = {};
  std::vector<std::string> Removed = {};

  bool operator==(const ActionResult&) const = default;
};

template <FieldsOf<ActionResult> R, class V>
void Fields(R& r, V&& v) {
  v("ok", r.OK);
  v("version", r.Version, Omit::WhenEmpty);
  v("message", r.Message, Omit::WhenEmpty);
  v("error", r.Error, Omit::WhenEmpty);
  v("news", r.News, Omit::WhenEmpty);
  v("launcherVersion", r.LauncherVersion, Omit::WhenEmpty);
  v("launcherNotice", r.LauncherNotice, Omit::WhenEmpty);
  v("hint", r.Hint, Omit::WhenEmpty);
  v("updateError", r.UpdateError, Omit::WhenEmpty);
  v("fixed", r.Fixed, Omit::WhenEmpty);
  v("removed", r.Removed, Omit::WhenEmpty);
}

}  // namespace tq
