#include "update/sync.h"

#include <algorithm>
#include <chrono>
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
#include "release/path_rules.h"
#include "release/reserved_names.h"
#include "update/download.h"
#include "update/fetch_window.h"
#include "update/install_batch.h"
#include "update/limits.h"
#include "update/listed_size.h"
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
  std::string expected =
      TQ_TRY(ListedDigest("manifest removed file", removed.Path, removed.SHA256));
  return std::pair{std::move(target), std::move(expected)};
}

// Deletes the retired files of `manifest` whose content is still exactly what their
// release shipped; a file the player changed, one the release lists again, one reached
// through a linked folder, and one that the rules refuse (which a release made by an
// older publisher may list) stay. The folders of the files deleted go to `folders`.
Status RetireFiles(const std::string& modDir, const Manifest& manifest, const ProgressSink& send,
                   UpdateSummary& summary, std::vector<std::string>& folders) {
  if (manifest.Removed.empty()) return {};
  const std::unordered_set<std::string> listed = ListedTargets(modDir, manifest);
  for (const RemovedFile& removed : manifest.Removed) {
    auto retired = RetiredTarget(modDir, removed);
    if (!retired) {
      LogEvent("not removing " + removed.Path + ": " + retired.error().message());
      continue;
    }
    const auto& [target, expected] = *retired;
    if (listed.contains(FoldedPathKey(target))) continue;
    // Through a linked folder the file would be the player's, outside the mod folder.
    const ManifestFile asListed{removed.Path, "", expected, std::nullopt};
    if (!CheckFoldersAreReal(modDir, target, asListed) || IsLaunchersOwnFile(modDir, target) ||
        !IsCurrent(target, expected))
      continue;
    send(Event("checking", removed.Path, 100, "Removing " + removed.Path + "..."));
    TQ_TRY_WRAP("removing " + removed.Path, fs::Remove(target));
    summary.Removed.push_back(removed.Path);
    folders.push_back(RemoveEmptiedFolders(modDir, target));
  }
  return {};
}

/// The bytes of a run's files made so far, by entry: told from the threads that fetch
/// them, read by the run for its events. A file that starts again (from another host)
/// counts the most it had made.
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

/// A file's failure as the player reads it: where the message names the engine's own
/// files beside the target (its staged part, the meta file), the file is named by its
/// manifest path instead, with the system's words for the cause. The whole text goes to
/// the log.
Error NamedByManifestPath(Error error, const ManifestFile& file, const std::string& target,
                          const std::string& digest) {
  const StagedFile staged(target, digest);
  const std::string& text = error.message();
  if (text.find(staged.path()) == std::string::npos &&
      text.find(staged.metaPath()) == std::string::npos)
    return error;
  LogEvent(text);
  // The system's words come last, after the paths.
  const size_t cause = text.rfind(": ");
  const std::string action = text.starts_with("installing ") ? "installing " : "writing ";
  return Error(action + file.Path + ": " + text.substr(cause + 2), error.kind());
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
  if (!written) return Fail(CannotWriteTo(modDir, written.error(), probe));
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
              ErrorKind::DiskFull);
}

/// Where an entry of a run lands, as the plan found it before the first byte.
struct Placed {
  std::string target;
  std::string digest;  // Trimmed and in lower case.
  bool first = false;  // The first entry that lands on its file.
  /// For a first entry: its file had the digest when the plan looked.
  bool current = false;
};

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
          if (event.Stage == "downloading") bytes_.Made(turn_, event.Downloaded);
          if (toFetch_ > 0) {
            event.BytesDone = bytes_.Done();
            event.BytesToFetch = toFetch_;
          }
          sink(std::move(event));
        }),
        parallel_(options.parallel),
        hosts_(manifest, options.hostStall),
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
    if (fetches_ && parallel_ > 1 && manifest_.Files.size() > 1) OpenWindow(parallel_);
    const auto count = static_cast<int64_t>(manifest_.Files.size());
    for (int64_t i = 0; i < count; ++i) {
      TQ_TRY(Entry(i, count));
      if (window_) window_->Settled(i);
    }
    window_.reset();
    TQ_TRY(InstallWaiting());
    // Only once the new files are all in, so that a failed run takes nothing away.
    return Finish("Tarnquill Diablo 2 v" + manifest_.Version + " is ready to play.");
  }

 private:
  /// Before the first byte: where the entries land, up to the first that the run will
  /// refuse (whose refusal waits for its turn), which of their files are current (all
  /// hashed at once, on every core), and whether the others fit on the disk and the mod
  /// folder takes new files.
  Status Plan() {
    Place();
    // Meanwhile, on a thread of its own, the parts that earlier runs kept of files this
    // release no longer lists go; with a refused entry, the release is not known well
    // enough to tell.
    std::thread sweep;
    if (!refusal_) {
      try {
        sweep = std::thread([this] { RemoveStaleParts(root_, WantedParts()); });
      } catch (const std::system_error&) {
        RemoveStaleParts(root_, WantedParts());
      }
    }
    ParallelFor(placed_.size(), [this](size_t i) {
      Placed& entry = placed_[i];
      if (entry.first) entry.current = IsCurrent(entry.target, entry.digest);
    });
    if (sweep.joinable()) sweep.join();
    int64_t kept = 0;  // Of the parts that earlier runs kept, which downloads continue.
    for (size_t i = 0; i < placed_.size(); ++i) {
      const Placed& entry = placed_[i];
      if (!entry.first || entry.current) continue;
      fetches_ = true;
      toFetch_ += std::max<int64_t>(manifest_.Files[i].Size.value_or(0), 0);
      kept += fs::FileSize(StagedFile(entry.target, entry.digest).path()).value_or(0);
    }
    if (!fetches_) return {};
    TQ_TRY(CheckWritable(modDir_));
    return CheckFreeSpace(modDir_, std::max<int64_t>(toFetch_ - kept, 0));
  }

  /// Places the entries (their paths cleaned and checked on every core), up to the
  /// first that the run refuses: a path the rules refuse, a digest that is no SHA-256,
  /// or a file that an earlier entry lands on with another digest, including on a file
  /// system that ignores letter case (the two would replace each other on every run).
  void Place() {
    const size_t count = manifest_.Files.size();
    placed_.resize(count);
    std::vector<std::string> keys(count);
    std::vector<std::optional<Error>> refused(count);
    ParallelFor(count, [&](size_t i) {
      const ManifestFile& file = manifest_.Files[i];
      auto target = SafeTargetPath(root_, file.Path);
      if (!target) {
        refused[i] = std::move(target.error());
        return;
      }
      auto digest = ListedDigest("manifest file", file.Path, file.SHA256);
      if (!digest) {
        refused[i] = std::move(digest.error());
        return;
      }
      keys[i] = FoldedPathKey(*target);
      placed_[i] = {std::move(*target), std::move(*digest)};
    });
    std::unordered_map<std::string_view, size_t> firstAt;
    firstAt.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (refused[i]) {
        refusal_ = std::move(refused[i]);
      } else if (auto [at, added] = firstAt.try_emplace(keys[i], i); !added) {
        if (placed_[at->second].digest != placed_[i].digest)
          refusal_ = Error("manifest files " + Quote(manifest_.Files[at->second].Path) + " and " +
                               Quote(manifest_.Files[i].Path) +
                               " land on the same file with different SHA-256",
                           ErrorKind::Refused);
      } else {
        placed_[i].first = true;
      }
      if (refusal_) {
        placed_.resize(i);
        return;
      }
    }
  }

  /// Whether a staged part is where a placed entry is staged; the places are gathered
  /// at the first part asked about, and most runs find none.
  std::function<bool(const std::string&)> WantedParts() const {
    return [this, parts = std::unordered_set<std::string>(),
            gathered = false](const std::string& part) mutable {
      if (!std::exchange(gathered, true)) {
        for (const Placed& entry : placed_)
          parts.insert(FoldedPathKey(StagedFile(entry.target, entry.digest).path()));
      }
      return parts.contains(FoldedPathKey(part));
    };
  }

  /// Whether the local copy of entry `i` has its digest: as the plan found it for the
  /// first entry that lands on a file, looked at again for a later one, which finds the
  /// file as the entries before it left it.
  bool Current(size_t i) const {
    const Placed& entry = placed_[i];
    return entry.first ? entry.current : IsCurrent(entry.target, entry.digest);
  }

  /// Fetches the next files ahead of their turn, under the same rules as the run.
  void OpenWindow(int width) {
    WindowSetup setup{
        .ctx = ctx_,
        .client = client_,
        .manifest = manifest_,
        .hosts = hosts_,
        .place = [this](int64_t index) -> std::optional<WindowPlace> {
          if (static_cast<size_t>(index) >= placed_.size()) return std::nullopt;
          const Placed& entry = placed_[static_cast<size_t>(index)];
          return WindowPlace{
              entry.target, entry.digest,
              entry.first ? std::optional<bool>(entry.current) : std::optional<bool>()};
        },
        .current = [](const std::string& target,
                      const std::string& digest) { return IsCurrent(target, digest); },
        .writable = [this](const std::string& target,
                           const ManifestFile& file) { return Writable(target, file); },
        .made = [this](int64_t index, int64_t made) { bytes_.Made(index, made); },
        .inUse = inUse_};
    window_.emplace(std::move(setup), width);
    if (!window_->Started()) window_.reset();
  }

  /// Checks entry `i` of `count`, and downloads it when its local copy is not current.
  /// Its file then waits in the batch for its install.
  Status Entry(int64_t i, int64_t count) {
    const auto at = static_cast<size_t>(i);
    if (at >= placed_.size()) {
      TQ_TRY(InstallWaiting());
      return Fail(*refusal_);
    }
    const ManifestFile& file = manifest_.Files[at];
    const std::string& target = placed_[at].target;
    const std::string& expected = placed_[at].digest;
    // A file waiting that this one lands on, or shares its staged file with, goes in
    // first, so that this one finds it where an install at its own turn would have left it.
    if (!batch_.empty() && batch_.Holds(target, StagedFile(target, expected).path()))
      TQ_TRY(InstallWaiting());

    turn_ = i;
    if (reporting_)
      send_(Event("checking", file.Path, i * 100 / count, "Checking " + file.Path + "..."));
    if (window_ ? window_->Current(i) : Current(at)) {
      summary_.UpToDate.push_back(file.Path);
      return {};
    }
    const Status writable = Writable(target, file);
    Result<StagedContent> content = !writable ? Fail(writable.error())
                                    : window_ ? window_->Take(i, send_)
                                              : Download(i, count, file, target, expected);
    if (!content) {
      // What came before the failure stays installed, as it would have at its turn.
      TQ_TRY(InstallWaiting());
      Error failed = NamedByManifestPath(std::move(content.error()), file, target, expected);
      send_(Event("error", file.Path, 0, failed.message()));
      return Fail(std::move(failed));
    }
    batch_.Add(at, file.Path, ListedSize(file.Size).KeepsParts(), std::move(*content));
    // All of it is in, also when its last event showed less.
    if (file.Size) bytes_.Made(i, *file.Size);
    summary_.Updated.push_back(file.Path);
    if (batch_.Due()) TQ_TRY(InstallWaiting());
    return {};
  }

  /// Installs the files waiting in the batch; a failure is reported as the failure of
  /// its entry.
  Status InstallWaiting() {
    auto failed = batch_.Install();
    if (!failed) return {};
    const ManifestFile& file = manifest_.Files[failed->index];
    const Placed& entry = placed_[failed->index];
    Error named = NamedByManifestPath(std::move(failed->error), file, entry.target, entry.digest);
    send_(Event("error", file.Path, 0, named.message()));
    return Fail(std::move(named));
  }

  /// Whether `file` may be written at `target`: no linked folder on the way, and none
  /// of the launcher's own files in its place.
  Status Writable(const std::string& target, const ManifestFile& file) const {
    TQ_TRY(CheckFoldersAreReal(root_, target, file));
    if (IsLaunchersOwnFile(modDir_, target))
      return Fail("installing " + file.Path + ": it is one of the launcher's own files",
                  ErrorKind::Refused);
    return {};
  }

  /// Downloads entry `i` on this thread, from the next host when one fails; its content
  /// once it has the entry's digest.
  Result<StagedContent> Download(int64_t i, int64_t count, const ManifestFile& file,
                                 const std::string& target, const std::string& expected) {
    TQ_TRY(fs::MkdirAll(ParentPath(target), 0755));
    const DownloadJob job{.file = file,
                          .target = target,
                          .digest = expected,
                          .index = i,
                          .count = count,
                          .progress = send_};
    const StagedFile staged(target, expected);
    StagedContent content =
        hosts_.HasMirrors()
            ? TQ_TRY(hosts_.Stage(ctx_, client_, job, staged, &inUse_))
            : TQ_TRY(StageContent({ctx_, client_, job, staged, FileSource::Of(file), &inUse_}));
    TQ_TRY(VerifyContent(job, content));
    return content;
  }

  /// Retires the files the release no longer ships, takes the folders' new entries to
  /// the disk (before the caller records the release as installed), then reports `ready`.
  Result<UpdateSummary> Finish(const std::string& ready) {
    std::vector<std::string> folders = batch_.Folders();
    Status finished = RetireFiles(modDir_, manifest_, send_, summary_, folders);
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
  ReleaseHosts hosts_;
  UpdateSummary summary_;
  StagedInUse inUse_;  // The run's staged files, which no clean-up may take away.
  InstallBatch batch_{inUse_};
  // Found by the plan: where the entries land up to the first refused one, why that one
  // is refused, whether any file is to be fetched, and the bytes of those to fetch.
  std::vector<Placed> placed_;
  std::optional<Error> refusal_;
  bool fetches_ = false;
  int64_t toFetch_ = 0;
  RunBytes bytes_;
  int64_t turn_ = 0;                   // The entry the run is at.
  std::optional<FetchWindow> window_;  // Declared last: it goes first, ending its transfers.
};

}  // namespace

Error CannotWriteTo(const std::string& folder, const Error& cause, const std::string& file) {
  const std::string& text = cause.message();
  const size_t at = text.find(file + ": ");
  const std::string words = at == std::string::npos ? text : text.substr(at + file.size() + 2);
  return Error("cannot write to " + folder + ": " + words, cause.kind());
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
