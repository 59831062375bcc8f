// The launcher's plain value records, each followed by its JSON field list (the keys in
// the order they are written; json_fields.h); lists are copied with the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fields.h"

namespace tq {

/// The player's launch settings.
struct Config {
  std::string D2Dir;
  bool SkipToBNet = false;
  bool Windowed = false;
  bool NoSound = false;
  bool LocalServer = false;
  std::string ManifestURL;  // Written only when set.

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
}

/// The outcome of checking a game folder for the retail archives.
struct ValidationResult {
  bool Valid = false;
  std::string Dir;
  std::vector<std::string> Missing;  // Written as null when nothing is missing.

  bool operator==(const ValidationResult&) const = default;
};

template <FieldsOf<ValidationResult> R, class V>
void Fields(R& r, V&& v) {
  v("valid", r.Valid);
  v("dir", r.Dir);
  v("missing", r.Missing);
}

/// The outcome of one realm reachability probe.
struct RealmStatus {
  bool Online = false;
  std::string Host;
  int64_t Port = 0;
  int64_t LatencyMs = 0;
  std::string Error;  // Written only when set.

  bool operator==(const RealmStatus&) const = default;
};

template <FieldsOf<RealmStatus> R, class V>
void Fields(R& r, V&& v) {
  v("online", r.Online);
  v("host", r.Host);
  v("port", r.Port);
  v("latencyMs", r.LatencyMs);
  v("error", r.Error, Omit::WhenEmpty);
}

struct NewsItem {
  std::string Date;
  std::string Title;
  std::string Summary;

  bool operator==(const NewsItem&) const = default;
};

template <FieldsOf<NewsItem> R, class V>
void Fields(R& r, V&& v) {
  v("date", r.Date);
  v("title", r.Title);
  v("summary", r.Summary);
}

/// The snapshot the page receives on start, after a save and after every action.
struct LauncherState {
  tq::Config Config;
  ValidationResult Validation;
  RealmStatus Status;
  std::string Version;
  std::vector<NewsItem> News;  // Written only when not empty.

  bool operator==(const LauncherState&) const = default;
};

template <FieldsOf<LauncherState> R, class V>
void Fields(R& r, V&& v) {
  v("config", r.Config);
  v("validation", r.Validation);
  v("status", r.Status);
  v("version", r.Version);
  v("news", r.News, Omit::WhenEmpty);
}

/// The answer to the update and play actions.
struct ActionResult {
  bool OK = false;
  std::string Version;         // Written only when set.
  std::string Message;         // Written only when set.
  std::string Error;           // Written only when set.
  std::vector<NewsItem> News;  // Written only when not empty.

  bool operator==(const ActionResult&) const = default;
};

template <FieldsOf<ActionResult> R, class V>
void Fields(R& r, V&& v) {
  v("ok", r.OK);
  v("version", r.Version, Omit::WhenEmpty);
  v("message", r.Message, Omit::WhenEmpty);
  v("error", r.Error, Omit::WhenEmpty);
  v("news", r.News, Omit::WhenEmpty);
}

/// What one synchronisation run found and did.
struct UpdateSummary {
  std::string Version;
  std::vector<std::string> Updated;   // Written as null when empty.
  std::vector<std::string> UpToDate;  // Written as null when empty.
  bool UpToDateOk = false;
  std::vector<std::string> Removed = {};  // Retired files deleted; written only when not empty.

  bool operator==(const UpdateSummary&) const = default;
};

template <FieldsOf<UpdateSummary> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("updated", r.Updated);
  v("upToDate", r.UpToDate);
  v("upToDateOk", r.UpToDateOk);
  v("removed", r.Removed, Omit::WhenEmpty);
}

/// One progress notification of the update engine.
struct ProgressEvent {
  std::string Stage;  // "checking", "downloading", "error" or "ready".
  std::string File;
  int64_t Downloaded = 0;
  int64_t Total = 0;
  int64_t Percent = 0;
  std::string Message;

  bool operator==(const ProgressEvent&) const = default;
};

template <FieldsOf<ProgressEvent> R, class V>
void Fields(R& r, V&& v) {
  v("stage", r.Stage);
  v("file", r.File);
  v("downloaded", r.Downloaded);
  v("total", r.Total);
  v("percent", r.Percent);
  v("message", r.Message);
}

/// One file of a release.
struct ManifestFile {
  std::string Path;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Chunks = {};  // Address of its chunk index; written only when set.

  bool operator==(const ManifestFile&) const = default;
};

template <FieldsOf<ManifestFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("url", r.URL);
  v("sha256", r.SHA256);
  v("size", r.Size);
  v("chunks", r.Chunks, Omit::WhenEmpty);
}

/// A file that an earlier release had and this one does not: players' copies that
/// still hold exactly what that release shipped are deleted.
struct RemovedFile {
  std::string Path;
  std::string SHA256;

  bool operator==(const RemovedFile&) const = default;
};

template <FieldsOf<RemovedFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("sha256", r.SHA256);
}

/// One release of the mod, as its manifest describes it.
struct Manifest {
  std::string Version;
  std::string PublishedAt;
  std::vector<NewsItem> News;
  std::vector<ManifestFile> Files;
  // Signed releases only; each is written only when set, right after "publishedAt".
  // Declared last so that brace initialisers of the four fields above keep their meaning.
  int64_t Serial = 0;
  std::string Expires = {};               // RFC 3339, UTC.
  std::vector<RemovedFile> Removed = {};  // Written only when not empty.

  bool operator==(const Manifest&) const = default;
};

template <FieldsOf<Manifest> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("publishedAt", r.PublishedAt);
  v("serial", r.Serial, Omit::WhenEmpty);
  v("expires", r.Expires, Omit::WhenEmpty);
  v("news", r.News);
  v("files", r.Files);
  v("removed", r.Removed, Omit::WhenEmpty);
}

}  // namespace tq
