#include "update/launcher_update.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/child_program.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "release/launcher_release.h"
#include "release/path_rules.h"
#include "update/download.h"

namespace tq {
namespace {

constexpr std::string_view kLockName = "update.lock";
constexpr std::string_view kNewFolder = "new";
constexpr std::string_view kJournalName = "swap.json";

// Whether `file` is one of the launcher's two programs, by its name.
bool IsOwnProgram(const std::string& file) {
  const std::string name = AsciiLower(BaseName(file));
  for (std::string_view own : {"tarnquill-launcher", "tqctl"})
    if (name == own || name == std::string(own) + ".exe") return true;
  return false;
}

// Runs `program` the way a launcher's own update asks it, and checks that it answers
// `version`.
Status CheckAnswersVersion(const std::string& program, std::string_view version,
                           std::string_view shown, std::chrono::milliseconds limit) {
  const std::string what =
      std::string(shown) + " did not answer its version " + std::string(version) + " to --version";
  ProgramAnswer answer = TQ_TRY_WRAP(what, AskProgram(program, {"--version"}, limit));
  if (answer.exitCode != 0)
    return Fail(what + " (exit status " + std::to_string(answer.exitCode) + ")",
                ErrorKind::Refused);
  const std::string said = VersionInAnswer(answer.out);
  if (!ReadsAsVersion(said) || IsNewerVersion(said, version) || IsNewerVersion(version, said))
    return Fail(what + " (it said " + Quote(said) + ")", ErrorKind::Refused);
  return {};
}

std::string Available(const std::string& version, std::string_view how) {
  return "Launcher v" + version + " is available: " + std::string(how);
}

std::string GetItFromTheWebsite() { return "get it from " + std::string(kWebsiteURL); }

bool SamePath(const std::string& a, const std::string& b) {
  if (NativePathStyle() == PathStyle::Windows) return FoldedPathKey(a) == FoldedPathKey(b);
  return a == b;
}

// A program (an ELF executable or a script) needs its execute bit on POSIX systems;
// the engine writes every file as data.
unsigned ModeFor(const std::string& file) {
  auto head = fs::OpenForRead(file);
  char magic[4] = {};
  size_t got = 0;
  while (head && got < sizeof magic) {
    auto n = (*head)->Read(std::span<char>(magic + got, sizeof magic - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  const std::string_view start(magic, got);
  return start.starts_with(
             "\x7f"
             "ELF") ||
                 start.starts_with("#!")
             ? 0755
             : 0644;
}

// One launcher file on its way in.
struct LauncherFile {
  const ManifestFile* entry;
  std::string target;    // Where it lives in the launcher's folder.
  std::string digest;    // 64 lower-case hexadecimal characters.
  std::string staged;    // Where it is fetched to.
  std::string relative;  // Its path in the launcher's folder.
};

class LauncherRun {
 public:
  LauncherRun(const CancelContext& ctx, HttpClient& client, const LauncherRelease& offered,
              const RunningLauncher& self, const ProgressSink& sink)
      : ctx_(ctx),
        client_(client),
        offered_(offered),
        self_(self),
        dir_(ParentPath(self.program)),
        staging_(JoinPath({dir_, kLauncherStagingName})),
        send_([&sink](ProgressEvent event) {
          if (sink) sink(std::move(event));
        }) {}

  LauncherOutcome Run() {
    const LauncherBuild* build = BuildFor(offered_, self_.platform);
    if (!build || !IsNewerVersion(offered_.Version, self_.version)) return {};
    if (std::string refusal = Refusal(*build); !refusal.empty()) {
      LogEvent("launcher " + offered_.Version + " not installed: " + refusal);
      return {.installed = "", .notice = std::move(refusal)};
    }
    auto files = Plan(*build);
    if (!files) return Failed(files.error().message());
    if (std::string ahead = ProgramAhead(*files); !ahead.empty()) {
      LogEvent("launcher " + offered_.Version + " not installed: " + ahead);
      return {};
    }

    auto lock = [&]() -> Result<std::unique_ptr<FileLock>> {
      TQ_TRY(fs::MkdirAll(staging_, 0755));
      return FileLock::TryAcquire(JoinPath({staging_, kLockName}));
    }();
    if (!lock) return Failed(lock.error().message());
    if (!*lock) {
      LogEvent("launcher " + offered_.Version + ": another run is installing it");
      return {};
    }
    if (std::optional<SwapJournal> earlier = LauncherSwapJournal(dir_)) {
      // A swap that no start has settled yet is left to the next start, and a version
      // that was rolled back here is not installed again.
      if (earlier->State != "rolledBack") {
        LogEvent("launcher " + offered_.Version + ": an earlier swap waits for the next start");
        return {};
      }
      if (!IsNewerVersion(offered_.Version, earlier->Version)) {
        LogEvent("launcher " + offered_.Version + " not installed: launcher " + earlier->Version +
                 " was rolled back here, and a newer one is awaited");
        // The player hears why while the release offers that one.
        return {
            .installed = "",
            .notice = IsNewerVersion(earlier->Version, offered_.Version) ? "" : earlier->Notice};
      }
      (void)fs::Remove(JoinPath({staging_, kJournalName}));
    }
    auto fetched = Fetch(*files);
    if (fetched && !fetched->empty()) fetched = Prove(*fetched);
    if (fetched && !fetched->empty()) {
      std::vector<std::string> paths;
      for (const LauncherFile* file : *fetched) paths.push_back(file->entry->Path);
      if (Status swapped = SwapStagedFiles(dir_, paths, offered_.Version, self_.version); !swapped)
        fetched = Fail(swapped.error());
    }
    if (!fetched || fetched->empty() || self_.settle == LauncherSettle::AtOnce) {
      lock->reset();
      if (fetched && !fetched->empty()) fetched = SettleAtOnce(*fetched);
      RemoveLauncherStaging(dir_);
    }
    if (!fetched) return Failed(fetched.error().message());
    if (fetched->empty()) return {};  // Its files were all current already.
    LogEvent("launcher " + offered_.Version + " installed: " + std::to_string(fetched->size()) +
             " file(s) replaced in " + dir_);
    send_({.Stage = "ready",
           .File = "",
           .Percent = 100,
           .Message = "Launcher v" + offered_.Version + " installed."});
    return {.installed = offered_.Version, .notice = ""};
  }

 private:
  // Why the launcher must not replace itself from this release; empty when it may. What
  // the player can do comes first: a packaged launcher is updated with its package.
  std::string Refusal(const LauncherBuild& build) const {
    switch (self_.folder) {
      case LauncherFolder::PackageManaged:
        return Available(
            offered_.Version,
            "update its package with your system's package manager, or " + GetItFromTheWebsite());
      case LauncherFolder::NotWritable:
        return Available(offered_.Version, "this launcher cannot replace itself in " + dir_ +
                                               ", which it may not write; " +
                                               GetItFromTheWebsite());
      case LauncherFolder::Writable: break;
    }
    if (!self_.trusted) return Available(offered_.Version, GetItFromTheWebsite());
    const bool listed = std::any_of(build.Files.begin(), build.Files.end(), [&](const auto& f) {
      auto target = SafeTargetPath(dir_, f.Path);
      return target && SamePath(*target, self_.program);
    });
    if (!listed) return Available(offered_.Version, GetItFromTheWebsite());
    return "";
  }

  // The other of the launcher's programs in its folder, when it is at the offered
  // version or above already (its file says so): the pair never goes back.
  std::string ProgramAhead(const std::vector<LauncherFile>& files) const {
    constexpr int64_t kProgramLimit = 512 * 1024 * 1024;
    for (const LauncherFile& file : files) {
      if (!IsOwnProgram(file.target) || SamePath(file.target, self_.program)) continue;
      auto bytes = fs::ReadFile(file.target, kProgramLimit);
      const std::optional<std::string> at = bytes ? VersionMarkIn(*bytes) : std::nullopt;
      if (at && !IsNewerVersion(offered_.Version, *at))
        return file.relative + " beside it is at version " + *at + " already";
    }
    return "";
  }

  // Where each file of `build` goes, refusing what no launcher's folder may hold.
  Result<std::vector<LauncherFile>> Plan(const LauncherBuild& build) const {
    std::vector<LauncherFile> files;
    std::set<std::string> landing;
    for (const ManifestFile& entry : build.Files) {
      std::string target =
          TQ_TRY_WRAP("launcher file " + Quote(entry.Path), SafeTargetPath(dir_, entry.Path));
      const std::string digest = AsciiLower(TrimSpace(entry.SHA256));
      if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Fail(
            "launcher file " + Quote(entry.Path) + " has invalid SHA-256 " + Quote(entry.SHA256),
            ErrorKind::Refused);
      if (!landing.insert(FoldedPathKey(target)).second)
        return Fail("launcher file " + Quote(entry.Path) + " is listed twice", ErrorKind::Refused);
      if (auto kind = fs::EntryKindAt(target);
          kind && *kind != fs::EntryKind::File && *kind != fs::EntryKind::Symlink)
        return Fail(target + " is no file that a launcher file could replace", ErrorKind::Refused);
      const std::string relative = RelativePath(dir_, target).value_or(entry.Path);
      files.push_back({.entry = &entry,
                       .target = std::move(target),
                       .digest = digest,
                       .staged = JoinPath({staging_, kNewFolder, relative}),
                       .relative = relative});
    }
    // The running program's own file goes last: until then a failure has left it alone.
    std::stable_partition(files.begin(), files.end(), [&](const LauncherFile& f) {
      return !SamePath(f.target, self_.program);
    });
    return files;
  }

  // Fetches the files that differ from the launcher's own; returns those.
  Result<std::vector<const LauncherFile*>> Fetch(const std::vector<LauncherFile>& files) {
    std::vector<const LauncherFile*> fetched;
    const auto count = static_cast<int64_t>(files.size());
    for (int64_t i = 0; i < count; ++i) {
      const LauncherFile& file = files[static_cast<size_t>(i)];
      send_({.Stage = "checking",
             .File = file.entry->Path,
             .Percent = i * 100 / count,
             .Message = "Checking launcher file " + file.entry->Path + "..."});
      if (auto local = FileSHA256(file.target); local && *local == file.digest) continue;
      TQ_TRY(
          downloadAndVerify(ctx_, client_, file.staged, file.digest, i, count, *file.entry, send_));
      fetched.push_back(&file);
    }
    return fetched;
  }

  // Gives each staged program its mode and has each of the launcher's own programs
  // answer the offered version before anything is swapped: a program that does not
  // start, or is another version, never replaces a working one.
  Result<std::vector<const LauncherFile*>> Prove(const std::vector<const LauncherFile*>& files) {
    for (const LauncherFile* file : files) {
      TQ_TRY(fs::SetPermissions(file->staged, ModeFor(file->staged)));
      if (IsOwnProgram(file->target))
        TQ_TRY(CheckAnswersVersion(file->staged, offered_.Version, "the new " + file->relative,
                                   self_.answerLimit));
    }
    return files;
  }

  // tqctl's swap is settled by the run that made it: its programs, in place, answer
  // the new version, or the old files go back.
  Result<std::vector<const LauncherFile*>> SettleAtOnce(
      const std::vector<const LauncherFile*>& files) {
    for (const LauncherFile* file : files) {
      if (!IsOwnProgram(file->target)) continue;
      Status answered =
          CheckAnswersVersion(file->target, offered_.Version, file->relative, self_.answerLimit);
      if (answered) continue;
      if (Status back = RollBackSwap(dir_, ""); !back)
        return Fail("putting back the old launcher failed too (get it again from " +
                    std::string(kWebsiteURL) + "): " + back.error().message() + "; " +
                    answered.error().message());
      return Fail("rolled back: " + answered.error().message());
    }
    return files;
  }

  LauncherOutcome Failed(const std::string& cause) const {
    const std::string notice =
        "Launcher v" + offered_.Version + " was not installed (this one keeps working): " + cause;
    LogEvent(notice);
    send_({.Stage = "error", .File = "", .Percent = 0, .Message = notice});
    return {.installed = "", .notice = notice};
  }

  const CancelContext& ctx_;
  HttpClient& client_;
  const LauncherRelease& offered_;
  const RunningLauncher& self_;
  const std::string dir_;
  const std::string staging_;
  const ProgressSink send_;  // Forwards to the sink, when there is one.
};

}  // namespace

LauncherFolder LauncherFolderOf(const std::string& dir) {
  if (IsPackageManagedFolder(dir)) return LauncherFolder::PackageManaged;
  if (IsInstalledProgramFolder(dir)) return LauncherFolder::NotWritable;
  return LauncherFolder::Writable;
}

LauncherOutcome UpdateLauncher(const CancelContext& ctx, HttpClient& client,
                               const LauncherRelease& offered, const RunningLauncher& self,
                               const ProgressSink& sink) {
  return LauncherRun(ctx, client, offered, self, sink).Run();
}

}  // namespace tq
