// The entries of a release's files as a publish writes them: each file's digest and
// size, and, with a chunks folder, its chunk index, compressed forms and patches from
// earlier releases (compressed_forms.h), made on every core at once. The files are
// looked at side by side, then their streams are compressed together, the largest first,
// each on as many threads as it can use; a file whose content an earlier release had
// takes that release's entry and forms instead of new ones.
//
//   ReleaseInfo info{.baseURL = "https://h/1.3.0", .version = "1.3.0", ...};
//   info.chunksDir = "site/1.3.0-chunks";
//   info.chunksBaseURL = "https://h/1.3.0-chunks";
//   DescribedRelease release = TQ_TRY(DescribeRelease(files, info));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "release/compressed_forms.h"
#include "release/manifest.h"

namespace tq {

class CoreQueue;

/// A copy of a release file that an earlier release shipped, which a patch can start
/// from.
struct PatchSource {
  std::string file;    // Where its content lies here.
  std::string sha256;  // Its SHA-256 when known (64 lower-case hex digits); empty: hashed here.
};

/// How far a DescribeRelease has come: files whose entry is complete, and the bytes of
/// content compressed so far of all there are to compress (forms and patches alike).
struct DescribeProgress {
  size_t filesDone = 0;
  size_t files = 0;
  int64_t bytesDone = 0;
  int64_t bytes = 0;
};

struct ReleaseInfo {
  std::string baseURL;
  std::string version;
  std::string publishedAt;
  std::vector<NewsItem> news;
  /// When set, each file's chunk index is written to chunksDir/<path>.chunks and its
  /// address (ReleaseFileURL of chunksBaseURL and <path>.chunks) goes into the entry,
  /// and so are its compressed forms and patches (compressed_forms.h), beside it.
  std::string chunksDir = {};
  std::string chunksBaseURL = {};
  /// Folders of earlier releases: a file of the same path there that differs gets a
  /// patch from it. Only with chunksDir.
  std::vector<std::string> patchFrom = {};
  /// More copies to patch from, by release path (a site's last releases), after those
  /// of patchFrom. Only with chunksDir.
  std::map<std::string, std::vector<PatchSource>> patchSources = {};
  /// Entries of earlier releases whose chunk index, compressed forms and patches lie
  /// where their addresses say. A file whose SHA-256 one of them has takes its address,
  /// chunk index and compressed forms, and those of its patches (from any entry of that
  /// digest) that start from one of the file's patch sources, instead of new ones; only
  /// the patches it lacks are made. Only with chunksDir.
  std::vector<ManifestFile> earlierForms = {};
  /// When not empty, a file whose content none of earlierForms has is an error that
  /// names it and gives this reason, found before anything is written.
  std::string refuseNewContent = {};
  CompressionSettings compression = {};
  /// Other hosts of the release, each an address that stands in for baseURL (and, in a
  /// chunk index's address that starts with baseURL, for that part of it); written as
  /// the manifest's "mirrors", with its "baseUrl", only when not empty.
  std::vector<std::string> mirrors = {};
  /// The channels players may choose besides the live one (release/channel.h), written
  /// as the manifest's "channels" when not empty.
  std::vector<OfferedChannel> channels = {};
  /// Told how far the work has come, one call at a time, from the threads doing it.
  std::function<void(const DescribeProgress&)> progress = {};
  /// Work that can start once every file's entry has its digest and size (the packs of
  /// the small files): given the entries, it adds its jobs to the queue the forms are made
  /// in, to run among them.
  std::function<void(std::span<const ManifestFile>, CoreQueue&)> alongside = {};
};

/// One file of a release: its path in the release, and where its content lies here.
struct ReleaseContent {
  std::string path;
  std::string file;
};

struct DescribedRelease {
  /// The manifest's version, publication, news, mirrors, channels and files, in the order
  /// given.
  Manifest manifest;
  /// For each file: whether it took an earlier release's entry (and so its address).
  std::vector<bool> reused;
  /// Every file written into the chunks folder and listed, as its path there
  /// ("/"-separated), in no particular order.
  std::vector<std::string> written;
};

/// The entries of `files` (see above), each file's address ReleaseFileURL(info.baseURL,
/// path) unless it took an earlier one. The first failure ends the work; what was
/// written by then stays.
Result<DescribedRelease> DescribeRelease(const std::vector<ReleaseContent>& files,
                                         const ReleaseInfo& info);

}  // namespace tq
