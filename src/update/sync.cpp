#include "update/sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "release/pack_index.h"
#include "release/path_rules.h"
#include "release/reserved_names.h"
#include "update/download.h"
#include "update/early_hashes.h"
#include "update/fetch_window.h"
#include "update/in_flight.h"
#include "update/limits.h"
#include "update/pack_download.h"
#include "update/release_hosts.h"
#include "update/staged_file.h"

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
/// The SHA-256 of the local copy at `target`, when a plain file is there that can be
/// read. The digest `early` made of it while the manifest came serves while the copy is
/// the file with `stamp`, as it was then.
std::optional<std::string> LocalDigest(const std::string& target,
                                       const std::optional<fs::FileStamp>& stamp,
                                       EarlyHashes* early) {
  // Nothing there (a fresh install's every file) needs no second look.
  auto kind = fs::EntryKindAt(target);
  if (!kind || *kind == fs::EntryKind::Symlink) return std::nullopt;
  if (early != nullptr && stamp)
    if (auto made = early->DigestOf(target, *stamp)) return made;
  auto local = FileSHA256(target);
  if (!local) return std::nullopt;
  return std::move(*local);
}

bool IsCurrent(const std::string& target, const std::string& digest) {
  const auto local = LocalDigest(target, std::nullopt, nullptr);
  return local && *local == digest;
}

/// What one look at a local copy found: whether it had the digest, the file's stamp
/// taken just before it was read, and the digest it had (empty: no copy was read).
struct Look {
  bool current = false;
  std::optional<fs::FileStamp> stamp;
  std::string digest;
};

Look LookAt(const std::string& target, const std::string& expected, EarlyHashes* early = nullptr) {
  Look look;
  if (auto stamp = fs::StampOf(target)) look.stamp = *stamp;
  if (auto local = LocalDigest(target, look.stamp, early)) look.digest = std::move(*local);
  look.current = !look.digest.empty() && look.digest == expected;
  return look;
}

/// Whether a copy found current is still the file that was looked at: the same file, of
/// the same size, not changed since.
bool Unchanged(const std::string& target, const Look& look) {
  auto now = fs::StampOf(target);
  return look.stamp && now && *now == *look.stamp;
}

/// The folders of the mod folder that a run has found real, with every folder between
/// them and the mod folder (none of them a link): a file in one needs no second look.
/// Safe to use from several threads.
class RealFolders {
 public:
  bool Contains(const std::string& folder) const {
    std::lock_guard lock(mu_);
    return known_.contains(folder);
  }
  void Add(const std::string& folder) {
    std::lock_guard lock(mu_);
    known_.insert(folder);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> known_;
};

/// Refuses a link among the folders between the mod folder and `target`: a download
/// written through it would land outside the mod folder. Missing folders are made by
/// the download. The folders found real are added to `real`, when given, and a folder
/// found there is not looked at again.
Status CheckFoldersAreReal(const std::string& modDir, const std::string& target,
                           const ManifestFile& file, RealFolders* real = nullptr) {
  const std::string parent = ParentPath(target);
  if (real != nullptr && real->Contains(parent)) return {};
  std::string folder = TQ_TRY(fs::AbsolutePath(modDir));
  auto relative = RelativePath(folder, parent);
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
  if (real != nullptr) real->Add(parent);
  return {};
}

/// Whether `target` is one of the launcher's own files at the mod folder's root under
/// another name: a short name on Windows ("LAUNCH~1.JSO"), or a link to it. The rules for
/// manifest paths refuse the names; this looks at the file itself.
bool IsLaunchersOwnFile(const std::string& modDir, const std::string& target) {
  auto id = fs::IdentityOf(target);
  if (!id) return false;  // Nothing there yet.
  for (std::string_view name : kOwnRootFiles) {
    const std::string own = JoinPath({modDir, name});
    for (const std::string& path : {own, own + std::string(kSaveSuffix)})
      if (auto ownId = fs::IdentityOf(path); ownId && *ownId == *id) return true;
  }
  return false;
}

bool IsRealFolder(const std::string& dir) {
  auto kind = fs::EntryKindAt(dir);
  return kind && *kind == fs::EntryKind::Dir;
}

/// The files that `manifest` lists, by the key of the path they land on.
std::vector<std::string> ListedTargets(const std::string& modDir, const Manifest& manifest) {
  std::vector<std::string> listed;
  for (const ManifestFile& file : manifest.Files) {
    if (auto target = SafeTargetPath(modDir, file.Path)) listed.push_back(FoldedPathKey(*target));
  }
  return listed;
}

/// A folder that only held retired files goes with them; the mod folder stays.
void RemoveEmptiedFolders(const std::string& modDir, const std::string& target) {
  auto root = fs::AbsolutePath(modDir);
  for (std::string dir = ParentPath(target); root && dir.size() > root->size();
       dir = ParentPath(dir)) {
    if (!IsRealFolder(dir) || !fs::Remove(dir)) break;
  }
}

/// Where a retired file lies and the digest it must still have; an error when the
/// launcher's rules refuse the entry.
Result<std::pair<std::string, std::string>> RetiredTarget(const std::string& modDir,
                                                          const RemovedFile& removed) {
  std::string target = TQ_TRY(SafeTargetPath(modDir, removed.Path));
  std::string digest = TQ_TRY(ListedDigest("manifest removed file", removed.Path, removed.SHA256));
  return std::pair{std::move(target), std::move(digest)};
}

// Deletes the retired files of `manifest`, and the `strays` of earlier runs, whose
// content is still exactly what was shipped; a file the player changed, one the release
// lists again, one reached through a linked folder, and one that the rules refuse
// (which a release made by an older publisher may list) stay.
Status RetireFiles(const std::string& modDir, const Manifest& manifest,
                   const std::vector<RemovedFile>& strays, const ProgressSink& send,
                   UpdateSummary& summary) {
  if (manifest.Removed.empty() && strays.empty()) return {};
  const std::vector<std::string> listed = ListedTargets(modDir, manifest);
  for (const auto* files : {&manifest.Removed, &strays}) {
    const bool stray = files == &strays;
    for (const RemovedFile& removed : *files) {
      auto retired = RetiredTarget(modDir, removed);
      if (!retired) {
        LogEvent("not removing " + removed.Path + ": " + retired.error().message());
        continue;
      }
      const auto& [target, digest] = *retired;
      if (std::find(listed.begin(), listed.end(), FoldedPathKey(target)) != listed.end()) continue;
      // Through a linked folder the file would be the player's, outside the mod folder.
      const ManifestFile asListed{removed.Path, "", digest, std::nullopt};
      if (!CheckFoldersAreReal(modDir, target, asListed) || IsLaunchersOwnFile(modDir, target))
        continue;
      if (!IsCurrent(target, digest)) {
        // A file of an earlier run that changed since is the player's now.
        if (stray && fs::Exists(target))
          LogEvent("keeping " + removed.Path + ": it changed since it was installed");
        continue;
      }
      send(Event("checking", removed.Path, 100, "Removing " + removed.Path + "..."));
      TQ_TRY_WRAP("removing " + removed.Path, fs::Remove(target));
      LogEvent("removed " + removed.Path + (stray ? ": the release no longer lists it" : ""));
      summary.Removed.push_back(removed.Path);
      RemoveEmptiedFolders(modDir, target);
    }
  }
  return {};
}

/// The bytes of a run's files made so far, by entry: told from the threads that fetch
/// them, read by the run for its events. A file that starts again (from another host)
/// counts the most it had made. The parts that earlier runs kept count as made from the
/// start, so that what the run's events add up is only what this run moves.
class RunBytes {
 public:
  explicit RunBytes(size_t count) : made_(count, 0) {}

  void Made(int64_t index, int64_t made) {
    std::lock_guard lock(mu_);
    int64_t& at = made_[static_cast<size_t>(index)];
    if (made <= at) return;
    done_ += made - at;
    at = made;
  }

  int64_t Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> made_;
  int64_t done_ = 0;
};

/// The system's own words in `error`: the cause of its failure at a file, or all of its
/// text when it has none.
std::string SystemWords(const Error& error) {
  const Error* atFile = error.AtFileError();
  return atFile && atFile->cause() ? atFile->cause()->message() : error.message();
}

/// A file's failure as the player reads it: where it is a failure at the engine's own
/// files beside the target (its staged part, the meta file), the file is named by its
/// manifest path instead, with the system's words for the cause. The whole text goes to
/// the log.
Error NamedByManifestPath(Error error, const FileDownload* download) {
  const Error* atFile = error.AtFileError();
  if (download == nullptr || atFile == nullptr) return error;
  const StagedFile& staged = download->staged();
  if (atFile->path() != staged.path() && atFile->path() != staged.metaPath()) return error;
  LogEvent(error.message());
  const std::string action =
      error.message().starts_with("installing ") ? "installing " : "writing ";
  return Error(action + download->job().file.Path + ": " + SystemWords(error), error.kind());
}

/// Whether the run can make files in `modDir`: a file of the engine's own kind of name
/// (which no release may list) made there and removed at once.
Status CheckWritable(const std::string& modDir) {
  const std::string probe = JoinPath({modDir, std::string(kReservedNamePrefix) + "write-check" +
                                                  std::string(kTemporaryDownloadSuffix)});
  // What a crashed run left there goes first; a link there is never followed.
  (void)fs::Remove(probe);
  auto created = fs::CreateExclusive(probe, 0644);
  Status written = created ? (*created)->Close() : Status(Fail(created.error()));
  if (created) (void)fs::Remove(probe);  // Nothing to keep: only making it mattered.
  if (!written) return Fail(CannotWriteTo(modDir, written.error()));
  return {};
}

/// Whether `need` more bytes fit on the disk of `modDir`. A disk that cannot be asked is
/// left to the downloads themselves.
Status CheckFreeSpace(const std::string& modDir, int64_t need) {
  auto free = fs::FreeSpace(modDir);
  if (!free) {
    LogEvent("not checking the free space: " + free.error().message());
    return {};
  }
  if (need <= *free) return {};
  return Fail("not enough free space in " + modDir + ": needs " + FormatByteSize(need) + ", " +
                  FormatByteSize(*free) + " free",
              ErrorKind::NotEnoughSpace);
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

/// Where an entry's file lands and the digest it must end with.
struct Placed {
  std::string target;
  std::string digest;
};

/// Every entry's place, worked out once, in list order; an entry the run refuses (its
/// path, its digest, or an earlier entry landing on its file with another digest) has
/// the refusal instead.
std::vector<Result<Placed>> PlaceEntries(const std::string& modDir, const Manifest& manifest) {
  LandingFiles landing;
  std::vector<Result<Placed>> places;
  for (const ManifestFile& file : manifest.Files) {
    places.push_back([&]() -> Result<Placed> {
      std::string target = TQ_TRY(SafeTargetPath(modDir, file.Path));
      std::string digest = TQ_TRY(ListedDigest("manifest file", file.Path, file.SHA256));
      TQ_TRY(landing.Add(target, file, digest));
      return Placed{std::move(target), std::move(digest)};
    }());
  }
  return places;
}

/// "updated <path>: <way>, <bytes> bytes fetched", for the support log.
std::string UpdatedLine(const ManifestFile& file, const Installed& how) {
  return "updated " + file.Path + ": " + std::string(NameOf(how.way)) + ", " +
         std::to_string(how.fetched) + " bytes fetched";
}

/// One synchronisation run: the manifest's files in list order, then its retired
/// files.
class SyncRun {
 public:
  SyncRun(const CancelContext& ctx, HttpClient& client, const std::string& modDir,
          const Manifest& manifest, const ProgressSink& sink, const SyncOptions& options)
      : ctx_(ctx),
        client_(client),
        modDir_(modDir),
        manifest_(manifest),
        send_([this, &sink](ProgressEvent event) {
          if (!sink) return;
          if (toFetch_ > 0) {
            event.BytesDone = bytes_.Done();
            event.BytesToFetch = toFetch_;
          }
          sink(std::move(event));
        }),
        parallel_(options.parallel),
        early_(options.early),
        health_(options.hosts ? *options.hosts : ownHealth_),
        inFlight_(options.parallel, options.bytesInFlight),
        strays_(options.strays),
        installed_(options.installed),
        hosts_(manifest, health_),
        places_(PlaceEntries(modDir, manifest)),
        bytes_(manifest.Files.size()) {
    summary_.Version = manifest.Version;
  }

  Result<UpdateSummary> Run() {
    if (manifest_.Files.empty()) return Finish("Client is up to date.");
    if (auto planned = Plan(); !planned) {
      send_(Event("error", "", 0, planned.error().message()));
      return Fail(planned.error());
    }
    StartPacks();
    if (parallel_ > 1 && manifest_.Files.size() > 1) OpenWindow(parallel_);
    const auto count = static_cast<int64_t>(manifest_.Files.size());
    for (int64_t i = 0; i < count; ++i) {
      TQ_TRY(Entry(i, count));
      if (window_) window_->Settled(i);
      downloads_.erase(i);
    }
    updated_.Flush();
    window_.reset();
    // Only once the new files are all in, so that a failed run takes nothing away.
    return Finish("Tarnquill Diablo 2 v" + manifest_.Version + " is ready to play.");
  }

 private:
  /// Before the first byte: finds which files are current, adds up the bytes of the
  /// others, and checks that they fit on the disk and that the mod folder takes new
  /// files. The entries up to the first that the run will refuse count.
  Status Plan() {
    if (early_ != nullptr) early_->Listed(ListedCopies());
    int64_t kept = 0;  // Of the parts that earlier runs kept, which downloads continue.
    bool fetches = false;
    // A folder that is not there holds neither copies nor kept parts: a fresh install's
    // thousands of files need one look at each of their folders, not three at each file.
    // A folder that cannot be looked at is not taken for missing.
    std::unordered_map<std::string, bool> folderThere;
    for (size_t i = 0; i < places_.size() && places_[i]; ++i) {
      const auto& [target, digest] = *places_[i];
      // A second entry for one file finds it as the first entry leaves it.
      auto [at, first] = checked_.try_emplace(FoldedPathKey(target));
      if (!first) continue;
      auto [folder, unseen] = folderThere.try_emplace(ParentPath(target));
      if (unseen) {
        auto kind = fs::EntryKindAt(folder->first);
        folder->second = kind || kind.error().kind() != ErrorKind::NotFound;
      }
      if (folder->second) at->second = LookAt(target, digest, early_);
      if (at->second.current) continue;
      fetches = true;
      toPack_.push_back({.index = static_cast<int64_t>(i),
                         .file = &manifest_.Files[i],
                         .target = target,
                         .digest = digest});
      toFetch_ += std::max<int64_t>(manifest_.Files[i].Size.value_or(0), 0);
      const int64_t part =
          folder->second ? fs::FileSize(StagedFile(target, digest).path()).value_or(0) : 0;
      kept += part;
      bytes_.Made(static_cast<int64_t>(i), part);
    }
    if (!fetches) return {};
    TQ_TRY(CheckWritable(modDir_));
    return CheckFreeSpace(modDir_, std::max<int64_t>(toFetch_ - kept, 0));
  }

  /// Whether the local copy at `target` has `digest`: as the plan found it, the first
  /// time a target is asked about; looked at again after that. Ahead of the entry's
  /// turn too: what was found is kept for StillCurrent.
  bool Current(const std::string& target, const std::string& digest) {
    const std::string key = FoldedPathKey(target);
    std::optional<Look> look;
    {
      std::lock_guard lock(checkedMu_);
      if (auto at = checked_.find(key); at != checked_.end()) {
        look = at->second;
        checked_.erase(at);
      }
    }
    if (!look) look = LookAt(target, digest);
    std::lock_guard lock(checkedMu_);
    looked_[key] = *look;
    return look->current;
  }

  /// At the entry's turn: whether a copy found `current` when it was looked at still
  /// is. A file changed since (by the player, or by anything else while the files
  /// before it came in) is hashed again.
  bool StillCurrent(const std::string& target, const std::string& digest, bool current) {
    if (!current) return false;
    Look look;
    {
      std::lock_guard lock(checkedMu_);
      look = looked_[FoldedPathKey(target)];
    }
    if (Unchanged(target, look)) return true;
    updated_.Flush();  // The log keeps the order of the run.
    LogEvent(target + " changed after it was checked; checking it again");
    return IsCurrent(target, digest);
  }

  /// Whether a file of the mod folder is one that the manifest lists; the listed paths
  /// are gathered at the first file asked about (a run that hashed nothing early asks
  /// about none).
  std::function<bool(const std::string& path)> ListedCopies() const {
    return [this, keys = std::unordered_set<std::string>(),
            gathered = false](const std::string& path) mutable {
      if (!std::exchange(gathered, true))
        for (const Result<Placed>& placed : places_)
          if (placed) keys.insert(FoldedPathKey(placed->target));
      return keys.contains(FoldedPathKey(path));
    };
  }

  /// What the run's last look at `target` found, if it has looked.
  std::optional<Look> LastLook(const std::string& target) {
    const std::string key = FoldedPathKey(target);
    std::lock_guard lock(checkedMu_);
    for (const std::map<std::string, Look>* looks : {&checked_, &looked_})
      if (const auto at = looks->find(key); at != looks->end()) return at->second;
    return std::nullopt;
  }

  /// Entry `i`'s download, made once, whichever thread fetches it; its events go to
  /// `progress`. Null when the run refuses the entry.
  FileDownload* DownloadOf(int64_t i, ProgressSink progress) {
    const Result<Placed>& placed = places_[static_cast<size_t>(i)];
    if (!placed) return nullptr;
    auto& download = downloads_[i];
    if (download) return download.get();
    const ManifestFile& file = manifest_.Files[static_cast<size_t>(i)];
    // Onto a free name, the look at the target waits for the rare file that finds
    // something there: in a folder being filled, a look for a name that is not there
    // waits for the folder.
    const std::optional<Look> look = LastLook(placed->target);
    std::function<Status()> mayReplace;
    if (look && !look->stamp)
      mayReplace = [this, &target = placed->target, &file] { return NotOwnFile(target, file); };
    // The digest of the old copy, which a patch is chosen by, is not made twice.
    std::optional<KnownCopy> copy;
    if (look && look->stamp && !look->digest.empty())
      copy = KnownCopy{.stamp = *look->stamp, .sha256 = look->digest};
    download = std::make_unique<FileDownload>(
        DownloadJob{.file = file,
                    .target = placed->target,
                    .digest = placed->digest,
                    .index = i,
                    .count = static_cast<int64_t>(manifest_.Files.size()),
                    .progress = std::move(progress),
                    .made = [this, i](int64_t made) { bytes_.Made(i, made); },
                    .packs = packs_ ? &*packs_ : nullptr,
                    .mayReplace = std::move(mayReplace),
                    .copy = std::move(copy)});
    return download.get();
  }

  /// Fetches from the release's packs the files the plan found missing that they may
  /// hold, when that is worth their index: not a file that a patch makes from its old
  /// copy.
  void StartPacks() {
    if (manifest_.Packs.empty() || manifest_.PackIndex.empty()) return;
    std::vector<PackedEntry> wanted;
    int64_t bytes = 0;
    for (PackedEntry& entry : toPack_) {
      const int64_t size = entry.file->Size.value_or(0);
      if (size <= 0 || size >= kPackedFileLimit) continue;
      if (!entry.file->Patches.empty() && fs::Exists(entry.target)) continue;
      bytes += size;
      wanted.push_back(std::move(entry));
    }
    toPack_.clear();
    if (!PackDownload::UsesPacks(wanted.size(), bytes, manifest_.PackIndex.Size)) return;
    packs_.emplace(
        PackSetup{.ctx = ctx_,
                  .client = client_,
                  .manifest = manifest_,
                  .inUse = inUse_,
                  .stageable = [this](const std::string& target,
                                      const ManifestFile& file) { return Stageable(target, file); },
                  .inFlight = inFlight_,
                  .requestsAtOnce = parallel_,
                  .hosts = &health_,
                  .mirrors = &hosts_},
        std::move(wanted));
  }

  /// Fetches the next files ahead of their turn, under the same rules as the run.
  void OpenWindow(int width) {
    WindowSetup setup{
        .ctx = ctx_,
        .client = client_,
        .manifest = manifest_,
        .hosts = hosts_,
        .download = [this](int64_t i,
                           ProgressSink progress) { return DownloadOf(i, std::move(progress)); },
        .current = [this](const std::string& target,
                          const std::string& digest) { return Current(target, digest); },
        .writable = [this](const std::string& target,
                           const ManifestFile& file) { return Writable(target, file); },
        .inUse = inUse_,
        .packs = packs_ ? &*packs_ : nullptr,
        .inFlight = inFlight_};
    window_.emplace(std::move(setup), width);
    if (!window_->Started()) window_.reset();
  }

  /// Checks entry `i` of `count`, and downloads it when its local copy is not current.
  Status Entry(int64_t i, int64_t count) {
    const ManifestFile& file = manifest_.Files[static_cast<size_t>(i)];
    const Result<Placed>& placed = places_[static_cast<size_t>(i)];
    if (!placed) return Fail(placed.error());
    const auto& [target, digest] = *placed;

    send_(Event("checking", file.Path, i * 100 / count, "Checking " + file.Path + "..."));
    const bool found = window_ ? window_->Current(i) : Current(target, digest);
    if (StillCurrent(target, digest, found)) {
      summary_.UpToDate.push_back(file.Path);
      return {};
    }
    // Changed since the plan counted it as current: its bytes come on top.
    if (found && toFetch_ > 0) toFetch_ += std::max<int64_t>(file.Size.value_or(0), 0);
    // The lines of the files before wait only while files come from packs, one after
    // another; any other file may take a while.
    if (!packs_ || !packs_->Holds(i)) updated_.Flush();
    auto installed = [&]() -> Result<Installed> {
      // What is at the target is looked at here unless the install looks for itself.
      const bool looksAtInstall = DownloadOf(i, send_)->job().mayReplace != nullptr;
      TQ_TRY(looksAtInstall ? Stageable(target, file) : Writable(target, file));
      return window_ ? window_->Install(i, send_) : Download(i);
    }();
    if (!installed) {
      updated_.Flush();
      const auto download = downloads_.find(i);
      Error failed = NamedByManifestPath(
          installed.error(), download == downloads_.end() ? nullptr : download->second.get());
      send_(Event("error", file.Path, 0, failed.message()));
      return Fail(std::move(failed));
    }
    // All of it is in, also when its last event showed less.
    if (file.Size) bytes_.Made(i, *file.Size);
    updated_.Add(UpdatedLine(file, *installed));
    summary_.Updated.push_back(file.Path);
    if (installed_) installed_(file, digest);
    return {};
  }

  /// Whether `file` may be written at `target`: no linked folder on the way, and none
  /// of the launcher's own files in its place.
  Status Writable(const std::string& target, const ManifestFile& file) {
    TQ_TRY(Stageable(target, file));
    return NotOwnFile(target, file);
  }

  /// Refuses `target` when it is one of the launcher's own files.
  Status NotOwnFile(const std::string& target, const ManifestFile& file) const {
    if (IsLaunchersOwnFile(modDir_, target))
      return Fail("installing " + file.Path + ": it is one of the launcher's own files",
                  ErrorKind::Refused);
    return {};
  }

  /// Whether `file` may be staged beside `target`: no linked folder on the way. What is
  /// at the target itself is looked at by its turn, not here: a look at a file in a
  /// folder that the packs are filling waits for the folder.
  Status Stageable(const std::string& target, const ManifestFile& file) {
    return CheckFoldersAreReal(modDir_, target, file, &realFolders_);
  }

  /// Downloads and installs entry `i` on this thread: from its pack, or from the next
  /// host when one fails.
  Result<Installed> Download(int64_t i) {
    FileDownload& download = *DownloadOf(i, send_);
    std::optional<InFlight::Hold> hold;
    if (!packs_ || !packs_->Brings(i))
      hold.emplace(inFlight_.Enter(ctx_, BytesToBring(download.job().file)));
    auto content = TQ_TRY(download.Stage(ctx_, client_, hosts_, &inUse_));
    return download.Install(std::move(content));
  }

  /// Retires the files the release no longer ships, then reports `ready`.
  Result<UpdateSummary> Finish(const std::string& ready) {
    if (auto retired = RetireFiles(modDir_, manifest_, strays_, send_, summary_); !retired) {
      send_(Event("error", "", 0, retired.error().message()));
      return Fail(retired.error());
    }
    summary_.UpToDateOk = true;
    send_(Event("ready", "", 100, ready));
    return std::move(summary_);
  }

  const CancelContext& ctx_;
  HttpClient& client_;
  const std::string& modDir_;
  const Manifest& manifest_;
  const ProgressSink send_;  // Forwards to the sink, when there is one.
  const int parallel_;
  EarlyHashes* const early_;  // The copies hashed while the manifest came; may be null.
  HostHealth ownHealth_;      // Used when the run's caller keeps no view of its hosts.
  HostHealth& health_;        // The run's view of its hosts, which every request goes through.
  InFlight inFlight_;
  const std::vector<RemovedFile>& strays_;
  const std::function<void(const ManifestFile&, const std::string&)>& installed_;
  ReleaseHosts hosts_;
  const std::vector<Result<Placed>> places_;  // By entry.
  UpdateSummary summary_;
  // Found by the plan: what each target's copy was, until it is asked about, and the
  // bytes of the files to fetch. Then what the last look at each target found.
  std::mutex checkedMu_;
  std::map<std::string, Look> checked_;
  std::map<std::string, Look> looked_;
  int64_t toFetch_ = 0;
  std::vector<PackedEntry> toPack_;  // The entries to fetch, until the packs take theirs.
  LogBatch updated_;                 // The support log's "updated" lines.
  RunBytes bytes_;
  // The downloads of the entries from the run's own on, by entry; made on the run's
  // thread only.
  std::map<int64_t, std::unique_ptr<FileDownload>> downloads_;
  StagedInUse inUse_;
  // Found real once in the run: a link put in the place of one later is not looked for.
  RealFolders realFolders_;
  std::optional<PackDownload> packs_;
  std::optional<FetchWindow> window_;  // Declared last: it goes first, ending its transfers.
};

}  // namespace

Error CannotWriteTo(const std::string& folder, const Error& cause) {
  return Error("cannot write to " + folder + ": " + SystemWords(cause), cause.kind());
}

// Folders made on the way (the mod folder, a file's folders) stay, whatever happens
// later: nothing but the old copy of a replaced file is ever taken away.
Result<UpdateSummary> SyncFiles(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                const std::string& modDir, const Manifest* manifest,
                                const ProgressSink& sink, const SyncOptions& options) {
  if (manifest == nullptr) return Fail("nil manifest", ErrorKind::Refused);
  if (!client) client = NewHttpClient({.timeout = kUpdateDeadline, .caFile = {}});
  TQ_TRY(fs::MkdirAll(modDir, 0755));
  return SyncRun(ctx, *client, modDir, *manifest, sink, options).Run();
}

}  // namespace tq
