// One file's download as the steps of the engine see it: the job (the entry, where it
// lands, the digest it must end with, its place in the run, where its events go) and
// one fetch of it (the client, the staged file, and where its bytes come from). For the
// download step only.
//
// A download makes the staged file's content in one of the ways of download.cpp's table,
// tried in order (its pack, a kept part already whole, a patch for the old copy, the chunks of the
// old copy, the frames file, the whole stream, the plain file), and ends in its one
// verify-and-install. Making the content (network, writing, hashing, the "downloading"
// events) needs nothing of the runs around it, so it can happen apart from the install.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/progress.h"
#include "update/staged_file.h"

namespace tq {

class PackDownload;

/// A local copy at a file's target as a run found it: the stamp it had, and its SHA-256
/// (64 lower-case hexadecimal characters).
struct KnownCopy {
  fs::FileStamp stamp;
  std::string sha256;
};

struct DownloadJob {
  const ManifestFile& file;  // Its Path names the file in events and messages.
  std::string target;        // The absolute path it is installed at.
  std::string digest;        // 64 lower-case hexadecimal characters.
  int64_t index = 0;         // Its place in the run, from 0, of `count` files, for the
  int64_t count = 1;         // percentages of its events.
  ProgressSink progress;     // Receives its "downloading" events; never empty.
  /// Told the bytes of the file made so far each time more are made, on the thread
  /// that makes them; may be empty.
  std::function<void(int64_t made)> made = {};
  /// The run's packs (pack_download.h), which bring the file first when they hold it;
  /// may be null.
  PackDownload* packs = nullptr;
  /// When set, nothing was at the target when the run last looked: the file moves in
  /// only onto a free name, and what has come to the target meanwhile is replaced only
  /// once this allows it. When empty, whatever is at the target is replaced.
  std::function<Status()> mayReplace = {};
  /// The local copy at the target as the run found it, whose digest a way that needs
  /// it takes while the copy is still that file; none: the way hashes it itself.
  std::optional<KnownCopy> copy = std::nullopt;
};

/// Where a file's bytes are fetched from: by default the entry's own addresses.
struct FileSource {
  std::string url;     // The whole file, and the ranges of it.
  std::string chunks;  // Its chunk index; empty when it has none.
  // Its compressed forms and patches (release/compressed_forms.h); empty when it has none.
  CompressedForm frames = {};
  CompressedForm zstd = {};
  std::vector<FilePatch> patches = {};

  static FileSource Of(const ManifestFile& file) {
    return {file.URL, file.Chunks, file.Frames, file.Zstd, file.Patches};
  }
};

/// One fetch of a job's file into its staged file.
struct FileFetch {
  const CancelContext& ctx;
  HttpClient& client;
  const DownloadJob& job;
  const StagedFile& staged;
  FileSource source;
  /// The staged files of the run's other downloads, when several run at once.
  const StagedInUse* inUse = nullptr;
};

}  // namespace tq
