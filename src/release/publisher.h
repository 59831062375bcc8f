// Making a release manifest from a folder of release files, as a mod team publishes it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "release/manifest.h"

namespace tq {

/// `segment` with every byte outside the unreserved characters (letters, digits,
/// "-", ".", "_", "~") written as %XX in upper case.
std::string PercentEncodeSegment(std::string_view segment);

/// `baseURL`, one "/", and the "/"-separated `path` with each segment percent-encoded.
std::string ReleaseFileURL(std::string_view baseURL, std::string_view path);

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

struct ReleaseInfo {
  std::string baseURL;
  std::string version;
  std::string publishedAt;
  std::vector<NewsItem> news;
  /// When set, each file's chunk index is written to chunksDir/<path>.chunks and its
  /// address (ReleaseFileURL of chunksBaseURL and <path>.chunks) goes into the entry.
  std::string chunksDir = {};
  std::string chunksBaseURL = {};
  /// Other hosts of the release, each an address that stands in for baseURL (and, in a
  /// chunk index's address that starts with baseURL, for that part of it); written as
  /// the manifest's "mirrors", with its "baseUrl", only when not empty.
  std::vector<std::string> mirrors = {};
};

/// The manifest listing every file of `listing` under `root` with its address, digest
/// and size (and its chunk index, see ReleaseInfo).
Result<Manifest> BuildReleaseManifest(const std::string& root, const ReleaseListing& listing,
                                      const ReleaseInfo& info);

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
