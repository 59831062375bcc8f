#include "update/sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "release/path_rules.h"
#include "update/download.h"
#include "update/limits.h"

namespace tq {
namespace {

ProgressEvent Event(std::string stage, std::string file, int64_t percent, std::string message) {
  ProgressEvent event;
  event.Stage = std::move(stage);
  event.File = std::move(file);
  event.Percent = percent;
  event.Message = std::move(message);
  return event;
}

/// A listed digest as it is compared: trimmed and in lower case; refused unless it has
/// the 64 characters of a SHA-256.
Result<std::string> ListedDigest(std::string_view entry, const std::string& path,
                                 const std::string& sha256) {
  std::string digest = AsciiLower(TrimSpace(sha256));
  if (digest.size() != 64)
    return Fail(std::string(entry) + " " + Quote(path) + " has invalid SHA-256 " + Quote(sha256),
                ErrorKind::Refused);
  return digest;
}

// A link in the target's place is never current: the file itself replaces it,
// whatever it points to.
bool IsCurrent(const std::string& target, const std::string& expected) {
  // Nothing there (a fresh install's every file) needs no second look.
  auto kind = fs::EntryKindAt(target);
  if (!kind || *kind == fs::EntryKind::Symlink) return false;
  auto local = FileSHA256(target);
  return local && *local == expected;
}

/// Refuses a link among the folders between the mod folder and `target`: a download
/// written through it would land outside the mod folder. Missing folders are made by
/// the download.
Status CheckFoldersAreReal(const std::string& modDir, const std::string& target,
                           const ManifestFile& file) {
  std::string folder = TQ_TRY(fs::AbsolutePath(modDir));
  auto relative = RelativePath(folder, ParentPath(target));
  if (!relative || *relative == ".") return {};
  const char separator = PathSeparator(NativePathStyle());
  for (size_t start = 0; start <= relative->size();) {
    const size_t end = std::min(relative->find(separator, start), relative->size());
    folder = JoinPath({folder, std::string_view(*relative).substr(start, end - start)});
    auto kind = fs::EntryKindAt(folder);
    if (!kind) return {};  // Nothing deeper exists either.
    if (*kind == fs::EntryKind::Symlink)
      return Fail("installing " + file.Path + ": " + folder + " is a link, not a folder",
                  ErrorKind::Refused);
    start = end + 1;
  }
  return {};
}

// The folders a run is about to make, so that a failed run can take away those it
// left empty.
class MadeFolders {
 public:
  /// Notes the folders missing on the way to `dir`, before they are made.
  void Expect(const std::string& dir) {
    std::vector<std::string> missing;
    for (std::string d = dir; !d.empty() && !fs::Exists(d);) {
      missing.push_back(d);
      std::string parent = ParentPath(d);
      if (parent == d) break;
      d = std::move(parent);
    }
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }
  /// Removes the noted folders that are empty, deepest first; a folder that holds
  /// anything stays, and so do the folders above it.
  void RemoveEmpty() {
    // A folder that cannot go (it holds something) is simply left.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)fs::Remove(*it);
    made_.clear();
  }

 private:
  std::vector<std::string> made_;
};

bool IsRealFolder(const std::string& dir) {
  auto kind = fs::EntryKindAt(dir);
  return kind && *kind == fs::EntryKind::Dir;
}

// Deletes the retired files of `manifest` whose content is still exactly what their
// release shipped; a file the player changed, one the release lists again, and one
// reached through a linked folder stay.
Status RetireFiles(const std::string& modDir, const Manifest& manifest,
                   const std::function<void(ProgressEvent)>& send, UpdateSummary& summary) {
  if (manifest.Removed.empty()) return {};
  std::vector<std::string> listed;
  for (const ManifestFile& file : manifest.Files) {
    if (auto target = SafeTargetPath(modDir, file.Path)) listed.push_back(FoldedPathKey(*target));
  }
  for (const RemovedFile& removed : manifest.Removed) {
    const std::string target = TQ_TRY(SafeTargetPath(modDir, removed.Path));
    const std::string expected =
        TQ_TRY(ListedDigest("manifest removed file", removed.Path, removed.SHA256));
    if (std::find(listed.begin(), listed.end(), FoldedPathKey(target)) != listed.end()) continue;
    // Through a linked folder the file would be the player's, outside the mod folder.
    const ManifestFile asListed{removed.Path, "", expected, 0};
    if (!CheckFoldersAreReal(modDir, target, asListed) || !IsCurrent(target, expected)) continue;
    send(Event("checking", removed.Path, 100, "Removing " + removed.Path + "..."));
    TQ_TRY_WRAP("removing " + removed.Path, fs::Remove(target));
    summary.Removed.push_back(removed.Path);
    // A folder that only held retired files goes with them; the mod folder stays.
    auto root = fs::AbsolutePath(modDir);
    for (std::string dir = ParentPath(target); root && dir.size() > root->size();
         dir = ParentPath(dir)) {
      if (!IsRealFolder(dir) || !fs::Remove(dir)) break;
    }
  }
  return {};
}

/// The path texts and digests of the entries handled so far, by the file they land on.
class LandingFiles {
 public:
  /// Refuses `file` when an earlier entry with another digest lands on `target` too,
  /// including on a file system that ignores letter case: the two would replace each
  /// other on every run.
  Status Add(const std::string& target, const ManifestFile& file, const std::string& digest) {
    auto [at, added] = landed_.try_emplace(FoldedPathKey(target), file.Path, digest);
    if (added || at->second.second == digest) return {};
    return Fail("manifest files " + Quote(at->second.first) + " and " + Quote(file.Path) +
                    " land on the same file with different SHA-256",
                ErrorKind::Refused);
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> landed_;
};

}  // namespace

namespace {

Result<UpdateSummary> Sync(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                           const std::string& modDir, const Manifest* manifest,
                           const ProgressSink& sink, MadeFolders& made);

}  // namespace

Result<UpdateSummary> SyncFiles(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                const std::string& modDir, const Manifest* manifest,
                                const ProgressSink& sink) {
  MadeFolders made;
  auto summary = Sync(ctx, std::move(client), modDir, manifest, sink, made);
  if (!summary) made.RemoveEmpty();
  return summary;
}

namespace {

Result<UpdateSummary> Sync(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                           const std::string& modDir, const Manifest* manifest,
                           const ProgressSink& sink, MadeFolders& made) {
  if (manifest == nullptr) return Fail("nil manifest", ErrorKind::Refused);
  if (!client) client = NewHttpClient({.timeout = kUpdateDeadline, .caFile = {}});
  made.Expect(modDir);
  TQ_TRY(fs::MkdirAll(modDir, 0755));

  UpdateSummary summary;
  summary.Version = manifest->Version;
  const std::function<void(ProgressEvent)> send = [&sink](ProgressEvent event) {
    if (sink) sink(std::move(event));
  };

  if (manifest->Files.empty()) {
    if (auto retired = RetireFiles(modDir, *manifest, send, summary); !retired) {
      send(Event("error", "", 0, retired.error().message()));
      return Fail(retired.error());
    }
    summary.UpToDateOk = true;
    send(Event("ready", "", 100, "Client is up to date."));
    return summary;
  }

  const int64_t count = static_cast<int64_t>(manifest->Files.size());
  LandingFiles landing;
  for (int64_t i = 0; i < count; ++i) {
    const ManifestFile& file = manifest->Files[static_cast<size_t>(i)];
    const std::string target = TQ_TRY(SafeTargetPath(modDir, file.Path));
    const std::string expected = TQ_TRY(ListedDigest("manifest file", file.Path, file.SHA256));
    TQ_TRY(landing.Add(target, file, expected));

    send(Event("checking", file.Path, i * 100 / count, "Checking " + file.Path + "..."));

    if (IsCurrent(target, expected)) {
      summary.UpToDate.push_back(file.Path);
      continue;
    }
    auto done = CheckFoldersAreReal(modDir, target, file);
    made.Expect(ParentPath(target));
    if (done) done = downloadAndVerify(ctx, *client, target, expected, i, count, file, send);

    if (!done) {
      send(Event("error", file.Path, 0, done.error().message()));
      return Fail(done.error());
    }
    LogEvent("updated " + file.Path);
    summary.Updated.push_back(file.Path);
  }

  // Only once the new files are all in, so that a failed run takes nothing away.
  if (auto retired = RetireFiles(modDir, *manifest, send, summary); !retired) {
    send(Event("error", "", 0, retired.error().message()));
    return Fail(retired.error());
  }
  summary.UpToDateOk = true;
  send(Event("ready", "", 100, "Tarnquill Diablo 2 v" + manifest->Version + " is ready to play."));
  return summary;
}

}  // namespace

}  // namespace tq
