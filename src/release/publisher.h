// Making a release manifest from a folder of release files, as a mod team publishes it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "release/file_forms.h"
#include "release/manifest.h"

namespace tq {

/// `segment` with every byte outside the unreserved characters (letters, digits,
/// "-", ".", "_", "~") written as %XX in upper case.
std::string PercentEncodeSegment(std::string_view segment);

/// `baseURL`, one "/", and the "/"-separated `path` with each segment percent-encoded.
std::string ReleaseFileURL(std::string_view baseURL, std::string_view path);

/// Whether `path` (which need not exist yet) is `folder` or lies inside it, judged by
/// the identities of `path` and of each folder above it that exists, so that another
/// spelling of `folder` (relative, with "..", through a link to it, in other letter
/// case on Windows) is seen through. Whatever a publish writes into its release folder
/// would be listed by the next one and shipped to every player.
[[nodiscard]] Result<bool> LiesWithin(const std::string& path, const std::string& folder);

struct ReleaseListing {
  /// Paths of the regular files, relative, "/"-separated, in byte order.
  std::vector<std::string> files;
  /// Paths of the symbolic links and other entries that were left out.
  std::vector<std::string> skipped;
  /// Paths of the files that systems leave behind (.DS_Store, Thumbs.db,
  /// desktop.ini), left out.
  std::vector<std::string> clutter;
  /// Paths of the files left out because they are the manifest being written.
  std::vector<std::string> ownOutput;
};

/// Walks `root` recursively without following symbolic links. A name that the
/// launcher would read differently (one holding "\") or could not install (a path
/// that the mod folder's rules refuse), two names that differ only in letter case,
/// and a folder with no file to list are an error. The files `output` names (the
/// manifest being written) are left out.
Result<ReleaseListing> ListReleaseFiles(const std::string& root,
                                        std::span<const fs::FileId> output = {});

/// The manifest listing every file of `listing` under `root` with its address, digest
/// and size (and its chunk index, compressed forms and patches, see ReleaseInfo):
/// DescribeRelease of the files at their places under `root`; with a chunks folder, the
/// release's small files are also packed into chunksDir/packs (pack_writer.h).
Result<Manifest> BuildReleaseManifest(const std::string& root, const ReleaseListing& listing,
                                      const ReleaseInfo& info);

/// What a folder of launcher builds gives for the manifest's "launcher" entry.
struct LauncherListing {
  LauncherRelease release;
  /// Paths, each after its platform's folder ("linux-x64/..."), left out as
  /// ReleaseListing leaves them out.
  std::vector<std::string> skipped;
  std::vector<std::string> clutter;
};

/// The launcher entry of `version` made from `dir`, which holds one folder per platform
/// (kLauncherPlatforms, release/launcher_release.h) with that platform's launcher files
/// as they lie in a launcher's folder, listed as ListReleaseFiles lists a release. Each
/// file's address is ReleaseFileURL(baseURL, "<platform>/<path>"): `dir` is served as it
/// is under `baseURL`. A version that does not read as one, anything in `dir` but the
/// platforms' folders, a platform's folder without files, and the files `output` names
/// (the manifest being written) inside `dir` are errors.
Result<LauncherListing> BuildLauncherRelease(const std::string& dir, std::string_view version,
                                             std::string_view baseURL,
                                             std::span<const fs::FileId> output = {});

/// A removal that no launcher would carry out, and why.
struct RefusedRemoval {
  std::string path;
  std::string reason;

  bool operator==(const RefusedRemoval&) const = default;
};

struct Retirement {
  std::vector<RemovedFile> removed;
  /// Left out: a path that the launchers' rules refuse, or a digest that is no SHA-256.
  /// Listing one would make every launcher's update fail.
  std::vector<RefusedRemoval> refused;
};

/// The files that `previous` had, or had already retired, and `current` does not
/// list (compared without regard to letter case, as Windows folders do), each path
/// with the digest it was shipped with, once.
Retirement RetiredFiles(const Manifest& previous, const Manifest& current);

}  // namespace tq
