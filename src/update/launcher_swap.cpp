#include "update/launcher_swap.h"

#include <thread>
#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "release/launcher_release.h"
#include "release/path_rules.h"

namespace tq {
namespace {

constexpr std::string_view kLockName = "update.lock";
constexpr std::string_view kJournalName = "swap.json";
constexpr std::string_view kNewFolder = "new";
constexpr std::string_view kOldFolder = "old";
constexpr int64_t kJournalLimit = 1024 * 1024;

std::string StagingOf(const std::string& dir) { return JoinPath({dir, kLauncherStagingName}); }
std::string JournalOf(const std::string& dir) { return JoinPath({StagingOf(dir), kJournalName}); }

// Removes `path` and everything under it, as far as it can; a link is removed, never
// followed.
void RemoveTree(const std::string& path) {
  if (auto kind = fs::EntryKindAt(path); kind && *kind == fs::EntryKind::Dir) {
    if (auto entries = fs::ReadDir(path))
      for (const fs::DirEntry& e : *entries) RemoveTree(JoinPath({path, e.name}));
  }
  (void)fs::Remove(path);
}

bool SameVersion(std::string_view a, std::string_view b) {
  return ReadsAsVersion(a) && ReadsAsVersion(b) && !IsNewerVersion(a, b) && !IsNewerVersion(b, a);
}

Status SaveJournal(const std::string& dir, const SwapJournal& journal) {
  return fs::WriteFileAtomically(JournalOf(dir), ToJson(journal, JsonStyle::Indented) + "\n", 0644,
                                 fs::FailedWrite::RemoveTemporary);
}

// The journal of `dir`; nothing when there is none, or none that reads (a swap never
// begins before its journal is on the disk whole).
std::optional<SwapJournal> LoadJournal(const std::string& dir) {
  auto text = fs::ReadFile(JournalOf(dir), kJournalLimit);
  if (!text) return std::nullopt;
  SwapJournal journal;
  if (!DecodeJson(*text, &journal) || journal.State.empty()) return std::nullopt;
  return journal;
}

// Takes the staging folder's lock of `dir`, waiting up to `wait` for a run that holds
// it; null when it stays held or there is no staging folder.
std::unique_ptr<FileLock> LockStaging(const std::string& dir, std::chrono::milliseconds wait) {
  if (!fs::IsDir(StagingOf(dir))) return nullptr;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = FileLock::TryAcquire(JoinPath({StagingOf(dir), kLockName}));
    if (!lock) return nullptr;
    if (*lock || std::chrono::steady_clock::now() >= until) return std::move(*lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The folders above `path` up to `dir` that are left empty, removed.
void RemoveEmptyFoldersAbove(const std::string& dir, const std::string& path) {
  for (std::string up = ParentPath(path); up.size() > dir.size() && up != dir;
       up = ParentPath(up)) {
    if (!fs::Remove(up)) break;
  }
}

// Puts back one file of a swap, whatever step of it a stop left it at. Done again, it
// changes nothing.
Status PutBack(const std::string& dir, const SwapFile& file) {
  const std::string target = JoinPath({dir, file.Path});
  const std::string aside = JoinPath({StagingOf(dir), kOldFolder, file.Path});
  const std::string staged = JoinPath({StagingOf(dir), kNewFolder, file.Path});
  // The old file moved aside is put back over the new one, which goes back to new/.
  if (fs::Exists(aside)) {
    TQ_TRY_WRAP(file.Path, fs::ReplaceKeeping(aside, target, staged));
    return {};
  }
  // A file the swap added is in once its staged copy has gone.
  if (!file.HadOld && !fs::Exists(staged) && fs::Exists(target)) {
    TQ_TRY_WRAP(file.Path, fs::Remove(target));
    RemoveEmptyFoldersAbove(dir, target);
  }
  return {};
}

// Puts back every file of `journal`, which then says `state` with `notice`.
Status RollBack(const std::string& dir, SwapJournal& journal, std::string notice,
                std::string_view state = "rolledBack") {
  Status first;
  for (auto it = journal.Files.rbegin(); it != journal.Files.rend(); ++it)
    if (Status back = PutBack(dir, *it); !back && first) first = back;
  if (!first) return first;
  journal.State = state;
  journal.Notice = std::move(notice);
  journal.Told = false;
  return SaveJournal(dir, journal);
}

std::string NotInstalled(std::string_view version, std::string_view cause) {
  return "Launcher v" + std::string(version) +
         " was not installed (this one keeps working): " + std::string(cause);
}

std::string RolledBack(std::string_view version, std::string_view cause) {
  return "Launcher v" + std::string(version) +
         " was rolled back (this one keeps working): " + std::string(cause) + "; tell the mod team";
}

bool Lists(const std::string& dir, const SwapJournal& journal, const std::string& program) {
  for (const SwapFile& f : journal.Files)
    if (FoldedPathKey(JoinPath({dir, f.Path})) == FoldedPathKey(program)) return true;
  return false;
}

}  // namespace

Status SwapStagedFiles(const std::string& dir, const std::vector<std::string>& paths,
                       std::string_view version, std::string_view from,
                       const SwapStepObserver& observe) {
  auto told = [&observe](std::string_view step) {
    if (observe) observe(step);
  };
  SwapJournal journal{.State = "swapping",
                      .Version = std::string(version),
                      .From = std::string(from),
                      .Starts = 0,
                      .Files = {},
                      .Notice = ""};
  for (const std::string& path : paths)
    journal.Files.push_back({path, fs::Exists(JoinPath({dir, path}))});
  TQ_TRY_WRAP("writing the swap's journal", SaveJournal(dir, journal));
  told("journal");
  for (const std::string& path : paths) {
    const std::string target = JoinPath({dir, path});
    const std::string aside = JoinPath({StagingOf(dir), kOldFolder, path});
    auto moved = [&]() -> Result<bool> {
      TQ_TRY(fs::MkdirAll(ParentPath(target), 0755));
      TQ_TRY(fs::MkdirAll(ParentPath(aside), 0755));
      return fs::ReplaceKeeping(JoinPath({StagingOf(dir), kNewFolder, path}), target, aside);
    }();
    if (!moved) {
      Error failed = Error::Wrap("installing " + path, moved.error());
      if (Status back = RollBack(dir, journal, ""); !back)
        return Fail("putting back " + back.error().message() +
                    " failed too; get the launcher again: " + failed.message());
      (void)fs::Remove(JournalOf(dir));
      return Fail(std::move(failed));
    }
    told("moved " + path);
  }
  journal.State = "swapped";
  TQ_TRY_WRAP("writing the swap's journal", SaveJournal(dir, journal));
  told("swapped");
  return {};
}

Status RollBackSwap(const std::string& dir, std::string notice) {
  std::optional<SwapJournal> journal = LoadJournal(dir);
  if (!journal) return Fail("no swap to roll back in " + StagingOf(dir), ErrorKind::NotFound);
  return RollBack(dir, *journal, std::move(notice));
}

void RemoveLauncherStaging(const std::string& dir) {
  const std::string staging = StagingOf(dir);
  for (std::string_view name : {kNewFolder, kOldFolder}) RemoveTree(JoinPath({staging, name}));
  if (auto journal = LoadJournal(dir); journal && journal->State == "rolledBack") return;
  (void)fs::Remove(JournalOf(dir));
  (void)fs::Remove(JoinPath({staging, kLockName}));
  (void)fs::Remove(staging);
}

std::optional<SwapJournal> LauncherSwapJournal(const std::string& dir) { return LoadJournal(dir); }

SwapAtStart ResumeLauncherSwap(const std::string& program, std::string_view version, Starter who) {
  const std::string dir = ParentPath(program);
  std::unique_ptr<FileLock> lock = LockStaging(dir, std::chrono::milliseconds(0));
  if (!lock) return {};
  std::optional<SwapJournal> journal = LoadJournal(dir);
  auto finished = [&](SwapAtStart at) {
    lock.reset();
    RemoveLauncherStaging(dir);
    return at;
  };
  if (!journal) return finished({});  // What an earlier swap left behind.
  const bool mine = Lists(dir, *journal, program);
  // A swap cut short is told once; the next update tries the same version again.
  if (journal->State == "cutShort")
    return finished({.notice = journal->Notice, .restart = false, .onTrial = false});
  if (journal->State == "rolledBack") {
    // Told once; the journal stays, so that the same version is not installed again.
    std::string notice = journal->Told ? "" : journal->Notice;
    journal->Told = true;
    if (!notice.empty()) (void)SaveJournal(dir, *journal);
    lock.reset();
    RemoveLauncherStaging(dir);
    return {.notice = std::move(notice), .restart = false, .onTrial = false};
  }
  if (journal->State == "swapping") {
    const std::string notice = NotInstalled(
        journal->Version, "its installation was cut short; the next update tries again");
    if (Status back = RollBack(dir, *journal, notice, "cutShort"); !back) {
      LogEvent("rolling back the launcher swap: " + back.error().message());
      return {.notice = NotInstalled(journal->Version, back.error().message()),
              .restart = false,
              .onTrial = false};
    }
    LogEvent(notice);
    // A program that goes back to the old file leaves the line to the old launcher.
    if (mine && !SameVersion(version, journal->From))
      return {.notice = notice, .restart = true, .onTrial = false};
    return finished({.notice = notice, .restart = false, .onTrial = false});
  }
  // "swapped": the new window proves itself at its first start.
  if (who != Starter::Window || !SameVersion(version, journal->Version)) return {};
  if (journal->Starts == 0) {
    journal->Starts = 1;
    if (Status saved = SaveJournal(dir, *journal); !saved)
      LogEvent("launcher " + journal->Version + ": " + saved.error().message());
    return {.notice = "", .restart = false, .onTrial = true};
  }
  const std::string notice = RolledBack(journal->Version, "its window did not come up");
  if (Status back = RollBack(dir, *journal, notice); !back) {
    LogEvent("rolling back the launcher swap: " + back.error().message());
    return {};
  }
  LogEvent(notice);
  // The old launcher starts in its place and tells the player.
  if (mine) return {.notice = notice, .restart = true, .onTrial = false};
  return finished({.notice = notice, .restart = false, .onTrial = false});
}

std::string MarkLauncherGood(const std::string& dir, std::string_view version) {
  std::unique_ptr<FileLock> lock = LockStaging(dir, std::chrono::seconds(3));
  if (!lock) return "";
  std::optional<SwapJournal> journal = LoadJournal(dir);
  if (!journal || journal->State != "swapped" || !SameVersion(version, journal->Version)) return "";
  lock.reset();
  RemoveLauncherStaging(dir);
  LogEvent("launcher " + journal->Version + " came up; the old files are removed");
  return "Launcher updated to v" + journal->Version + ".";
}

bool RolledBackAfterStart(const std::string& dir, ChildProgram& started,
                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<SwapJournal> journal = LoadJournal(dir);
    if (!journal || journal->State != "swapped") return false;
    const std::optional<int> ended = started.Wait(std::chrono::milliseconds(100));
    if (!ended) continue;
    std::unique_ptr<FileLock> lock = LockStaging(dir, std::chrono::seconds(3));
    journal = LoadJournal(dir);
    if (!lock || !journal || journal->State != "swapped") return false;
    const std::string notice =
        RolledBack(journal->Version, "it ended before its window came up (exit status " +
                                         std::to_string(*ended) + ")");
    if (Status back = RollBack(dir, *journal, notice); !back) {
      LogEvent("rolling back the launcher swap: " + back.error().message());
      return false;
    }
    LogEvent(notice);
    return true;
  }
  return false;
}

}  // namespace tq
