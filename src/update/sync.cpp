#include "update/sync.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/parallel.h"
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
#include "update/install_batch.h"
#include "update/limits.h"
#include "update/listed_size.h"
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

/// What one look at a local copy found: whether it had the digest, the stamp of the
/// file as it was opened to be read, and the digest it had (empty: no copy was read).
struct Look {
  bool current = false;
  std::optional<fs::FileStamp> stamp;
  std::string digest;
};

// A link in the target's place is never current: the file itself replaces it,
// whatever it points to. Nothing there (a fresh install's every file) fails the open.
// The digest `early` made of the copy while the manifest came serves while the copy is
// the file it was then.
Look LookAt(const std::string& target, const std::string& expected, EarlyHashes* early = nullptr) {
  Look look;
  auto opened = fs::OpenRegularForRead(target);
  if (!opened) return look;
  look.stamp = opened->stamp;
  std::optional<std::string> made;
  if (early != nullptr) made = early->DigestOf(target, opened->stamp);
  if (!made)
    if (auto local = FileSHA256(*opened->file)) made = std::move(*local);
  if (made) look.digest = std::move(*made);
  look.current = !look.digest.empty() && look.digest == expected;
  return look;
}

bool IsCurrent(const std::string& target, const std::string& digest) {
  return LookAt(target, digest).current;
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
std::unordered_set<std::string> ListedTargets(const std::string& modDir, const Manifest& manifest) {
  std::unordered_set<std::string> listed;
  for (const ManifestFile& file : manifest.Files) {
    if (auto target = SafeTargetPath(modDir, file.Path)) listed.insert(FoldedPathKey(*target));
  }
  return listed;
}

/// A folder that only held retired files goes with them; the mod folder stays. Returns
/// the folder whose entries changed last: the first that stayed.
std::string RemoveEmptiedFolders(const std::string& modDir, const std::string& target) {
  auto root = fs::AbsolutePath(modDir);
  std::string dir = ParentPath(target);
  for (; root && dir.size() > root->size(); dir = ParentPath(dir)) {
    if (!IsRealFolder(dir) || !fs::Remove(dir)) break;
  }
  return dir;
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
// (which a release made by an older publisher may list) stay. The folders of the files
// deleted go to `folders`.
Status RetireFiles(const std::string& modDir, const Manifest& manifest,
                   const std::vector<RemovedFile>& strays, const ProgressSink& send,
                   UpdateSummary& summary, std::vector<std::string>& folders) {
  if (manifest.Removed.empty() && strays.empty()) return {};
  const std::unordered_set<std::string> listed = ListedTargets(modDir, manifest);
  for (const auto* files : {&manifest.Removed, &strays}) {
    const bool stray = files == &strays;
    for (const RemovedFile& removed : *files) {
      auto retired = RetiredTarget(modDir, removed);
      if (!retired) {
        LogEvent("not removing " + removed.Path + ": " + retired.error().message());
        continue;
      }
      const auto& [target, digest] = *retired;
      if (listed.contains(FoldedPathKey(target))) continue;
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
      folders.push_back(RemoveEmptiedFolders(modDir, target));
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

/// Where an entry's file lands and the digest it must end with.
struct Placed {
  std::string target;
  std::string digest;
  bool first = false;  // The first entry that lands on its file.
};

/// Every entry's place, worked out once, in list order (the paths cleaned and checked on
/// every core); an entry the run refuses (its path, its digest, or an earlier entry
/// landing on its file with another digest, including on a file system that ignores
/// letter case: the two would replace each other on every run) has the refusal instead.
std::vector<Result<Placed>> PlaceEntries(const std::string& modDir, const Manifest& manifest) {
  const size_t count = manifest.Files.size();
  std::vector<Result<Placed>> places(count, Placed{});
  std::vector<std::string> keys(count);
  std::vector<size_t> hashes(count);
  ParallelFor(count, [&](size_t i) {
    const ManifestFile& file = manifest.Files[i];
    places[i] = [&]() -> Result<Placed> {
      std::string target = TQ_TRY(SafeTargetPath(modDir, file.Path));
      std::string digest = TQ_TRY(ListedDigest("manifest file", file.Path, file.SHA256));
      keys[i] = FoldedPathKey(target);
      hashes[i] = std::hash<std::string_view>()(keys[i]);
      return Placed{std::move(target), std::move(digest)};
    }();
  });
  // Entries that land on one file have one key, and so one hash: each group of hashes
  // is looked through on its own thread, its entries in list order.
  const size_t groups = count < 4096 ? 1 : ParallelWorkers() * 4;
  std::vector<std::vector<size_t>> grouped(groups);
  for (size_t i = 0; i < count; ++i)
    if (places[i]) grouped[hashes[i] % groups].push_back(i);
  ParallelFor(groups, [&](size_t g) {
    std::unordered_map<std::string_view, size_t> landed;  // By target, the first entry there.
    landed.reserve(grouped[g].size());
    for (const size_t i : grouped[g]) {
      auto [at, added] = landed.try_emplace(keys[i], i);
      if (added) {
        places[i]->first = true;
      } else if (places[at->second]->digest != places[i]->digest) {
        places[i] = Fail("manifest files " + Quote(manifest.Files[at->second].Path) + " and " +
                             Quote(manifest.Files[i].Path) +
                             " land on the same file with different SHA-256",
                         ErrorKind::Refused);
      }
    }
    for (const size_t i : grouped[g]) std::string().swap(keys[i]);  // Freed here, in parallel.
  });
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
        root_(fs::AbsolutePath(modDir).value_or(modDir)),
        manifest_(manifest),
        reporting_(static_cast<bool>(sink)),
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
        places_(PlaceEntries(root_, manifest)),
        looks_(manifest.Files.size()),
        bytes_(manifest.Files.size()) {
    summary_.Version = manifest.Version;
  }

  Result<UpdateSummary> Run() {
    if (manifest_.Files.empty()) {
      RemoveStaleParts(root_, [](const std::string&) { return false; });
      return Finish("Client is up to date.");
    }
    if (auto planned = Plan(); !planned) {
      send_(Event("error", "", 0, planned.error().message()));
      return Fail(planned.error());
    }
    StartPacks();
    if (fetches_ && parallel_ > 1 && manifest_.Files.size() > 1) OpenWindow(parallel_);
    const auto count = static_cast<int64_t>(manifest_.Files.size());
    for (int64_t i = 0; i < count; ++i) {
      TQ_TRY(Entry(i, count));
      if (window_) window_->Settled(i);
      downloads_.erase(i);
    }
    updated_.Flush();
    window_.reset();
    TQ_TRY(InstallWaiting());
    // Only once the new files are all in, so that a failed run takes nothing away.
    return Finish("Tarnquill Diablo 2 v" + manifest_.Version + " is ready to play.");
  }

 private:
  /// The entries up to the first that the run will refuse (whose refusal waits for its
  /// turn).
  size_t Placeable() const {
    size_t n = 0;
    while (n < places_.size() && places_[n]) ++n;
    return n;
  }

  /// Before the first byte: which files are current (the first entry landing on each
  /// looked at on every core), the bytes of the others, and whether they fit on the disk
  /// and the mod folder takes new files. The entries up to the first that the run will
  /// refuse count.
  Status Plan() {
    if (early_ != nullptr) early_->Listed(ListedCopies());
    const size_t placeable = Placeable();
    // Meanwhile, on a thread of its own, the parts that earlier runs kept of files this
    // release no longer lists go; with a refused entry, the release is not known well
    // enough to tell.
    std::thread sweep;
    if (placeable == places_.size()) {
      try {
        sweep = std::thread([this] { RemoveStaleParts(root_, WantedParts()); });
      } catch (const std::system_error&) {
        RemoveStaleParts(root_, WantedParts());
      }
    }
    // A folder that is not there holds neither copies nor kept parts: a fresh install's
    // thousands of files need one look at each of their folders, not three at each file.
    // A folder that cannot be looked at is not taken for missing.
    std::vector<char> folderThere(placeable, 0);
    {
      std::unordered_map<std::string, bool> folders;
      for (size_t i = 0; i < placeable; ++i) {
        if (!places_[i]->first) continue;
        const std::string& target = places_[i]->target;
        auto [folder, unseen] = folders.try_emplace(ParentPath(target));
        if (unseen) {
          auto kind = fs::EntryKindAt(folder->first);
          folder->second = kind || kind.error().kind() != ErrorKind::NotFound;
        }
        folderThere[i] = folder->second ? 1 : 0;
      }
    }
    ParallelFor(placeable, [this, &folderThere](size_t i) {
      if (places_[i]->first && folderThere[i] != 0)
        looks_[i] = LookAt(places_[i]->target, places_[i]->digest, early_);
    });
    if (sweep.joinable()) sweep.join();
    int64_t kept = 0;  // Of the parts that earlier runs kept, which downloads continue.
    for (size_t i = 0; i < placeable; ++i) {
      const auto& [target, digest, first] = *places_[i];
      if (!first || looks_[i].current) continue;
      fetches_ = true;
      toPack_.push_back({.index = static_cast<int64_t>(i),
                         .file = &manifest_.Files[i],
                         .target = target,
                         .digest = digest});
      toFetch_ += std::max<int64_t>(manifest_.Files[i].Size.value_or(0), 0);
      const int64_t part =
          folderThere[i] != 0 ? fs::FileSize(StagedFile(target, digest).path()).value_or(0) : 0;
      kept += part;
      bytes_.Made(static_cast<int64_t>(i), part);
    }
    if (!fetches_) return {};
    TQ_TRY(CheckWritable(modDir_));
    return CheckFreeSpace(modDir_, std::max<int64_t>(toFetch_ - kept, 0));
  }

  /// Whether a staged part is where a placed entry is staged; the places are gathered
  /// at the first part asked about, and most runs find none.
  std::function<bool(const std::string&)> WantedParts() const {
    return [this, parts = std::unordered_set<std::string>(),
            gathered = false](const std::string& part) mutable {
      if (!std::exchange(gathered, true)) {
        for (const Result<Placed>& placed : places_)
          parts.insert(FoldedPathKey(StagedFile(placed->target, placed->digest).path()));
      }
      return parts.contains(FoldedPathKey(part));
    };
  }

  /// Whether the local copy of entry `i` has its digest: as the plan found it for the
  /// first entry that lands on a file, looked at now for a later one, which finds the
  /// file as the entries before it left it. Ahead of the entry's turn too: what was
  /// found is kept for StillCurrent.
  bool Current(int64_t i) {
    const auto at = static_cast<size_t>(i);
    if (!places_[at]->first) looks_[at] = LookAt(places_[at]->target, places_[at]->digest);
    return looks_[at].current;
  }

  /// At the entry's turn: whether a copy found `current` when it was looked at still
  /// is. A file changed since (by the player, or by anything else while the files
  /// before it came in) is hashed again.
  bool StillCurrent(int64_t i, bool current) {
    const auto at = static_cast<size_t>(i);
    if (!current) {
      DropRechecks();
      return false;
    }
    const Placed& placed = *places_[at];
    if (placed.first ? Rechecked(at) : Unchanged(placed.target, looks_[at])) return true;
    DropRechecks();
    updated_.Flush();  // The log keeps the order of the run.
    LogEvent(placed.target + " changed after it was checked; checking it again");
    return IsCurrent(placed.target, placed.digest);
  }

  /// Whether the copy of entry `at`, the first on its file and found current by the
  /// plan, is unchanged at its turn. Copies found current follow one another with
  /// nothing between their turns, so their stamps are looked at again a block at a
  /// time on every core, the block growing while the run only passes current ones;
  /// anything else (a download, a changed copy) drops the block, and the next one is
  /// small again. A block is never older than kRecheckedFor at an entry's turn. Where
  /// looking takes long (a slow or remote disk, Wine), a block that uses up much of that
  /// time would mostly go stale before its entries' turns: the next one is smaller.
  bool Rechecked(size_t at) {
    const auto now = std::chrono::steady_clock::now();
    if (at < recheckFrom_ || at >= recheckFrom_ + unchanged_.size() ||
        now - recheckedAt_ > kRecheckedFor) {
      recheckedAt_ = now;
      const size_t size = std::min(recheckSize_, places_.size() - at);
      recheckFrom_ = at;
      unchanged_.assign(size, 0);
      ParallelFor(
          size,
          [this](size_t k) {
            const size_t j = recheckFrom_ + k;
            if (places_[j] && places_[j]->first && looks_[j].current)
              unchanged_[k] = Unchanged(places_[j]->target, looks_[j]) ? 1 : 0;
          },
          std::clamp<size_t>(size / kRechecksPerThread, 1, ParallelWorkers()));
      const auto took = std::chrono::steady_clock::now() - now;
      if (took > kRecheckedFor / 2)
        recheckSize_ = std::max<size_t>(recheckSize_ / 2, 1);
      else if (took < kRecheckedFor / 4)
        recheckSize_ = std::min(recheckSize_ * 2, kMostRechecks);
    }
    return unchanged_[at - recheckFrom_] != 0;
  }

  void DropRechecks() {
    unchanged_.clear();
    recheckSize_ = std::min(recheckSize_, kFirstRechecks);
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

  /// What the plan's look at entry `i`'s copy found, when it is the first entry that
  /// lands on its file (a later one finds the file as the entries before it leave it).
  std::optional<Look> LastLook(int64_t i) const {
    const auto at = static_cast<size_t>(i);
    if (!places_[at] || !places_[at]->first) return std::nullopt;
    return looks_[at];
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
    const std::optional<Look> look = LastLook(i);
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
        .known = [this](int64_t i) -> std::optional<bool> {
          const auto at = static_cast<size_t>(i);
          if (at >= places_.size() || !places_[at] || !places_[at]->first) return std::nullopt;
          return looks_[at].current;
        },
        .download = [this](int64_t i,
                           ProgressSink progress) { return DownloadOf(i, std::move(progress)); },
        .current = [this](int64_t i) { return Current(i); },
        .writable = [this](const std::string& target,
                           const ManifestFile& file) { return Writable(target, file); },
        .inUse = inUse_,
        .packs = packs_ ? &*packs_ : nullptr,
        .inFlight = inFlight_};
    window_.emplace(std::move(setup), width);
    if (!window_->Started()) window_.reset();
  }

  /// Checks entry `i` of `count`, and downloads it when its local copy is not current.
  /// Its file then waits in the batch for its install.
  Status Entry(int64_t i, int64_t count) {
    const ManifestFile& file = manifest_.Files[static_cast<size_t>(i)];
    const Result<Placed>& placed = places_[static_cast<size_t>(i)];
    if (!placed) {
      TQ_TRY(InstallWaiting());
      return Fail(placed.error());
    }
    const auto& [target, digest, first] = *placed;
    // A file waiting that this one lands on, or shares its staged file with, goes in
    // first, so that this one finds it where an install at its own turn would have left it.
    if (!batch_.empty() && batch_.Holds(target, StagedFile(target, digest).path()))
      TQ_TRY(InstallWaiting());

    if (reporting_)
      send_(Event("checking", file.Path, i * 100 / count, "Checking " + file.Path + "..."));
    const bool found = window_ ? window_->Current(i) : Current(i);
    if (StillCurrent(i, found)) {
      summary_.UpToDate.push_back(file.Path);
      return {};
    }
    // Changed since the plan counted it as current: its bytes come on top.
    if (found && toFetch_ > 0) toFetch_ += std::max<int64_t>(file.Size.value_or(0), 0);
    // The lines of the files before wait only while files come from packs, one after
    // another; any other file may take a while.
    if (!packs_ || !packs_->Holds(i)) updated_.Flush();
    auto content = [&]() -> Result<StagedContent> {
      // What is at the target is looked at here unless the install looks for itself.
      const bool looksAtInstall = DownloadOf(i, send_)->job().mayReplace != nullptr;
      TQ_TRY(looksAtInstall ? Stageable(target, file) : Writable(target, file));
      return window_ ? window_->Take(i, send_) : Download(i);
    }();
    if (!content) {
      // What came before the failure stays installed, as it would have at its turn.
      TQ_TRY(InstallWaiting());
      updated_.Flush();
      const auto download = downloads_.find(i);
      Error failed = NamedByManifestPath(
          content.error(), download == downloads_.end() ? nullptr : download->second.get());
      send_(Event("error", file.Path, 0, failed.message()));
      return Fail(std::move(failed));
    }
    batch_.Add(static_cast<size_t>(i), std::move(downloads_.at(i)), std::move(*content));
    // All of it is in, also when its last event showed less.
    if (file.Size) bytes_.Made(i, *file.Size);
    summary_.Updated.push_back(file.Path);
    if (batch_.Due()) TQ_TRY(InstallWaiting());
    return {};
  }

  /// Installs the files waiting in the batch, each logged as it goes in; a failure is
  /// reported as the failure of its entry.
  Status InstallWaiting() {
    auto failed = batch_.Install([this](size_t i, const Installed& how) {
      updated_.Add(UpdatedLine(manifest_.Files[i], how));
      if (installed_) installed_(manifest_.Files[i], places_[i]->digest);
    });
    if (!failed) return {};
    updated_.Flush();
    const ManifestFile& file = manifest_.Files[failed->index];
    Error named = NamedByManifestPath(std::move(failed->error), failed->download.get());
    send_(Event("error", file.Path, 0, named.message()));
    return Fail(std::move(named));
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
    return CheckFoldersAreReal(root_, target, file, &realFolders_);
  }

  /// Downloads entry `i` on this thread, from its pack or from the next host when one
  /// fails; its content once it has the entry's digest.
  Result<StagedContent> Download(int64_t i) {
    FileDownload& download = *DownloadOf(i, send_);
    std::optional<InFlight::Hold> hold;
    if (!packs_ || !packs_->Brings(i))
      hold.emplace(inFlight_.Enter(ctx_, BytesToBring(download.job().file)));
    auto content = TQ_TRY(download.Stage(ctx_, client_, hosts_, &inUse_));
    TQ_TRY(download.Verify(content));
    return content;
  }

  /// Retires the files the release no longer ships, takes the folders' new entries to
  /// the disk (before the caller records the release as installed), then reports `ready`.
  Result<UpdateSummary> Finish(const std::string& ready) {
    std::vector<std::string> folders = batch_.Folders();
    Status finished = RetireFiles(modDir_, manifest_, strays_, send_, summary_, folders);
    if (finished && !folders.empty()) {
      if (auto flushed = fs::FlushFolders(folders); !flushed)
        finished = Wrap("keeping the installed files", flushed.error());
    }
    if (!finished) {
      send_(Event("error", "", 0, finished.error().message()));
      return Fail(finished.error());
    }
    summary_.UpToDateOk = true;
    send_(Event("ready", "", 100, ready));
    return std::move(summary_);
  }

  const CancelContext& ctx_;
  HttpClient& client_;
  const std::string& modDir_;
  // The mod folder made absolute once (where that fails, SafeTargetPath says why), as
  // each target is.
  const std::string root_;
  const Manifest& manifest_;
  const bool reporting_;     // There is a sink for the events.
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
  // By entry, what the last look at its copy found: the plan's for the first entry on
  // each file; at its turn (or ahead of it) for a later one. Each is written by one
  // thread at a time, and read by the run once the window says the look is done.
  std::vector<Look> looks_;
  // The block of entries whose stamps were looked at again (Rechecked): from
  // recheckFrom_, by entry, whether each is unchanged; empty when there is none.
  static constexpr size_t kFirstRechecks = 256;
  static constexpr size_t kMostRechecks = 16384;
  static constexpr size_t kRechecksPerThread = 128;  // A thread costs about as much.
  static constexpr std::chrono::milliseconds kRecheckedFor{20};
  std::vector<char> unchanged_;
  std::chrono::steady_clock::time_point recheckedAt_;
  size_t recheckFrom_ = 0;
  size_t recheckSize_ = kFirstRechecks;
  bool fetches_ = false;  // The plan found a file to fetch.
  int64_t toFetch_ = 0;
  std::vector<PackedEntry> toPack_;  // The entries to fetch, until the packs take theirs.
  LogBatch updated_;                 // The support log's "updated" lines.
  RunBytes bytes_;
  StagedInUse inUse_;  // The run's staged files, which no clean-up may take away.
  InstallBatch batch_{inUse_};
  // The downloads of the entries from the run's own on, by entry (until their files
  // wait in the batch, which takes them); made on the run's thread only.
  std::map<int64_t, std::unique_ptr<FileDownload>> downloads_;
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
