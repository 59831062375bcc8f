// The launcher's plain value records. Their fields keep the order in which they travel
// as JSON (json.h writes and reads them); lists are copied with the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

/// The outcome of checking a game folder for the retail archives.
struct ValidationResult {
  bool Valid = false;
  std::string Dir;
  std::vector<std::string> Missing;  // Written as null when nothing is missing.

  bool operator==(const ValidationResult&) const = default;
};

/// The outcome of one realm reachability probe.
struct RealmStatus {
  bool Online = false;
  std::string Host;
  int64_t Port = 0;
  int64_t LatencyMs = 0;
  std::string Error;  // Written only when set.

  bool operator==(const RealmStatus&) const = default;
};

struct NewsItem {
  std::string Date;
  std::string Title;
  std::string Summary;

  bool operator==(const NewsItem&) const = default;
};

/// The snapshot the page receives on start, after a save and after every action.
struct LauncherState {
  tq::Config Config;
  ValidationResult Validation;
  RealmStatus Status;
  std::string Version;
  std::vector<NewsItem> News;  // Written only when not empty.

  bool operator==(const LauncherState&) const = default;
};

/// The answer to the update and play actions.
struct ActionResult {
  bool OK = false;
  std::string Version;         // Written only when set.
  std::string Message;         // Written only when set.
  std::string Error;           // Written only when set.
  std::vector<NewsItem> News;  // Written only when not empty.

  bool operator==(const ActionResult&) const = default;
};

/// What one synchronisation run found and did.
struct UpdateSummary {
  std::string Version;
  std::vector<std::string> Updated;   // Written as null when empty.
  std::vector<std::string> UpToDate;  // Written as null when empty.
  bool UpToDateOk = false;

  bool operator==(const UpdateSummary&) const = default;
};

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

/// One file of a release.
struct ManifestFile {
  std::string Path;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Chunks = {};  // Address of its chunk index; written only when set.

  bool operator==(const ManifestFile&) const = default;
};

/// One release of the mod, as its manifest describes it.
struct Manifest {
  std::string Version;
  std::string PublishedAt;
  std::vector<NewsItem> News;
  std::vector<ManifestFile> Files;

  bool operator==(const Manifest&) const = default;
};

}  // namespace tq
