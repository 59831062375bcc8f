#include "update/sync.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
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

bool StartsWithParent(std::string_view path, PathStyle style) {
  return path == ".." ||
         (path.size() > 2 && path.starts_with("..") && IsPathSeparator(path[2], style));
}

bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

// A manifest path as the mod folder sees it, for comparing paths: "/"-separated,
// cleaned, and in one letter case, since Windows folders ignore it.
std::string Comparable(const std::string& path) {
  std::string normalized = path;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return AsciiLower(CleanPath(normalized, PathStyle::Posix));
}

// The launcher's own files in the mod folder, which no release may take away.
bool IsLauncherFile(const std::string& comparable) {
  static constexpr std::string_view kOwn[] = {"launcher-config.json", "launcher-state.json",
                                              "launcher-update.lock"};
  for (std::string_view own : kOwn)
    if (comparable == own || comparable == std::string(own) + ".tmp") return true;
  const std::string_view name = std::string_view(comparable).substr(comparable.rfind('/') + 1);
  return name.starts_with(".tq-") || name.ends_with(".download.tmp");
}

// A folder itself, not a link to one: removing a link would take away the player's
// own way to their files.
bool IsRealFolder(const std::string& dir) {
  auto entries = fs::ReadDir(ParentPath(dir));
  if (!entries) return false;
  const std::string name = BaseName(dir);
  return std::any_of(entries->begin(), entries->end(), [&](const fs::DirEntry& e) {
    return e.name == name && e.kind == fs::EntryKind::Dir;
  });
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

// Deletes the retired files of `manifest` whose content is still exactly what their
// release shipped; a file the player changed, and one the release lists again, stay.
Status RetireFiles(const std::string& modDir, const Manifest& manifest,
                   const std::function<void(ProgressEvent)>& send, UpdateSummary& summary) {
  std::vector<std::string> listed;
  for (const ManifestFile& file : manifest.Files) listed.push_back(Comparable(file.Path));
  for (const RemovedFile& removed : manifest.Removed) {
    auto target = SafeTargetPath(modDir, removed.Path);
    if (!target) return Fail(target.error());
    const std::string expected = AsciiLower(TrimSpace(removed.SHA256));
    if (expected.size() != 64)
      return Fail("manifest removed file " + Quote(removed.Path) + " has invalid SHA-256 " +
                  Quote(removed.SHA256));
    const std::string comparable = Comparable(removed.Path);
    if (IsLauncherFile(comparable) ||
        std::find(listed.begin(), listed.end(), comparable) != listed.end())
      continue;
    if (auto local = FileSHA256(*target); !local || *local != expected) continue;
    send(Event("checking", removed.Path, 100, "Removing " + removed.Path + "..."));
    if (auto gone = fs::Remove(*target); !gone)
      return Wrap("removing " + removed.Path, gone.error());
    summary.Removed.push_back(removed.Path);
    // A folder that only held retired files goes with them; the mod folder stays.
    std::string dir = *target;
    for (auto up = std::count(comparable.begin(), comparable.end(), '/'); up > 0; --up) {
      dir = ParentPath(dir);
      if (!IsRealFolder(dir) || !fs::Remove(dir)) break;
    }
  }
  return {};
}

Result<UpdateSummary> Sync(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                           const std::string& modDir, const Manifest* manifest,
                           const ProgressSink& sink, MadeFolders& made);

}  // namespace

Result<std::string> SafeTargetPath(const std::string& root, const std::string& path,
                                   PathStyle style) {
  if (TrimSpace(path).empty()) return Fail("empty manifest file path");

  std::string normalized = path;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  // A drive may also come to the front only once "." and ".." elements are removed.
  const std::string lexical = CleanPath(normalized, PathStyle::Posix);
  if (normalized.starts_with('/') || HasDrive(normalized) || HasDrive(lexical))
    return Fail("manifest path must be relative: " + Quote(normalized));

  std::string native = normalized;
  std::replace(native.begin(), native.end(), '/', PathSeparator(style));
  const std::string cleaned = CleanPath(native, style);
  if (cleaned == "." || StartsWithParent(cleaned, style))
    return Fail("manifest path escapes mod directory: " + Quote(normalized));

  std::string absoluteRoot;
  if (IsAbsolutePath(root, style)) {
    absoluteRoot = CleanPath(root, style);
  } else {
    auto made = fs::AbsolutePath(root);
    if (!made) return Fail(made.error());
    absoluteRoot = CleanPath(*made, style);
  }

  std::string joined = JoinPath({absoluteRoot, cleaned}, style);
  auto relative = RelativePath(absoluteRoot, joined, style);
  if (!relative || *relative == "." || StartsWithParent(*relative, style))
    return Fail("manifest path escapes mod directory: " + Quote(normalized));
  return joined;
}

Result<std::string> FileSHA256(const std::string& path) {
  auto file = fs::OpenForRead(path);
  if (!file) return Fail(file.error());
  Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<char[]>(65536);
  for (;;) {
    auto read = (*file)->Read(std::span<char>(buffer.get(), 65536));
    if (!read) return Fail(read.error());  // The file is closed by its destructor.
    if (*read == 0) break;
    digest.Update(std::span<const char>(buffer.get(), *read));
  }
  (void)(*file)->Close();  // Closing a file that was only read loses nothing.
  return digest.HexDigest();
}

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
  if (manifest == nullptr) return Fail("nil manifest");
  if (!client) client = NewHttpClient({.timeout = kUpdateDeadline, .caFile = {}});
  made.Expect(modDir);
  if (auto madeDir = fs::MkdirAll(modDir, 0755); !madeDir) return Fail(madeDir.error());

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
  for (int64_t i = 0; i < count; ++i) {
    const ManifestFile& file = manifest->Files[static_cast<size_t>(i)];
    auto target = SafeTargetPath(modDir, file.Path);
    if (!target) return Fail(target.error());

    const std::string expected = AsciiLower(TrimSpace(file.SHA256));
    if (expected.size() != 64)
      return Fail("manifest file " + Quote(file.Path) + " has invalid SHA-256 " +
                  Quote(file.SHA256));

    send(Event("checking", file.Path, i * 100 / count, "Checking " + file.Path + "..."));

    if (auto local = FileSHA256(*target); local && *local == expected) {
      summary.UpToDate.push_back(file.Path);
      continue;
    }
    made.Expect(ParentPath(*target));
    if (auto done = downloadAndVerify(ctx, *client, *target, expected, i, count, file, send);
        !done) {
      send(Event("error", file.Path, 0, done.error().message()));
      return Fail(done.error());
    }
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
