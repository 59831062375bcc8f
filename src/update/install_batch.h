// Verified files of a synchronisation run installed together: their data is taken to
// the disk in one flush (fs::FlushFiles), and only then is each moved over its target,
// in the order they came. No file takes its final name before its bytes are on the
// disk, even through a power cut, and a run of many small files pays one flush for many
// of them instead of one each. For the synchronisation step only.
//
//   InstallBatch batch(inUse);
//   batch.Add(i, std::move(download), std::move(content));  // Verified already.
//   if (batch.Due()) if (auto failed = batch.Install(log)) ...  // failed->index's entry.
//   ... at the end: batch.Install(log), then fs::FlushFolders(batch.Folders()).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/download.h"
#include "update/staged_file.h"

namespace tq {

class InstallBatch {
 public:
  /// Files waiting here are added to `inUse`, so that no clean-up of another download
  /// takes their parts away.
  explicit InstallBatch(StagedInUse& inUse) : inUse_(inUse) {}
  ~InstallBatch();
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;

  /// Adds the verified content of entry `index` of the run, made by `download`.
  void Add(size_t index, std::unique_ptr<FileDownload> download, StagedContent content);
  /// Whether a file waiting here lands on `target` or is staged in `part`: an entry
  /// that does must wait until the batch is installed.
  bool Holds(const std::string& target, const std::string& part) const;
  /// Whether enough waits (in files, bytes or time) that one flush for all is worth it.
  bool Due() const;
  bool empty() const { return waiting_.empty(); }

  struct Failure {
    size_t index;  // The entry whose install failed.
    Error error;   // "installing <name>: <cause>".
    std::unique_ptr<FileDownload> download;
  };
  /// Flushes every file waiting, then installs each in the order added, telling `done`
  /// of each, and empties the batch. On the first failure the files after it are not
  /// installed (their parts go); which entry failed is returned.
  std::optional<Failure> Install(
      const std::function<void(size_t index, const Installed& how)>& done);
  /// The folders that files were installed into so far.
  std::vector<std::string> Folders() const;

 private:
  struct Waiting {
    size_t index;
    std::unique_ptr<FileDownload> download;
    StagedContent content;
  };

  StagedInUse& inUse_;
  std::vector<Waiting> waiting_;
  std::set<std::string> holds_;  // Folded targets and parts of the files waiting.
  int64_t bytes_ = 0;
  std::chrono::steady_clock::time_point since_{};
  std::set<std::string> folders_;
};

}  // namespace tq
