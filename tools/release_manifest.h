// Making a release manifest from a folder of release files, as a mod team publishes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/records.h"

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
};

/// Walks `root` recursively without following symbolic links. A name that the
/// launcher would read differently (one holding "\") or could not install (a path
/// that the mod folder's rules refuse), and two names that differ only in letter
/// case, are an error.
Result<ReleaseListing> ListReleaseFiles(const std::string& root);

struct ReleaseInfo {
  std::string baseURL;
  std::string version;
  std::string publishedAt;
  std::vector<NewsItem> news;
  /// When set, each file's chunk index is written to chunksDir/<path>.chunks and its
  /// address (ReleaseFileURL of chunksBaseURL and <path>.chunks) goes into the entry.
  std::string chunksDir = {};
  std::string chunksBaseURL = {};
};

/// The manifest listing every file of `listing` under `root` with its address, digest
/// and size (and its chunk index, see ReleaseInfo).
Result<Manifest> BuildReleaseManifest(const std::string& root, const ReleaseListing& listing,
                                      const ReleaseInfo& info);

}  // namespace tq
