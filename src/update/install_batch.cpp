/*
 * Add() queues a file, Due() tells the caller when a flush pays, and Install() flushes and moves
 * the whole queue. `holds_`, `bytes_` and `since_` describe the files now in `waiting_`, while
 * `folders_` grows over all batches. A staged path is entered in `inUse_` by Add() and taken out
 * by Install(), or by the destructor if it still waits then.
 */
#include "update/install_batch.h"

#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "release/path_rules.h"

namespace tq {
namespace {

// One flush for this many files, or bytes, or for what waited this long, whichever comes
// first: few flushes for a run of many small files, and no file waits long for its
// install on a slow link.
constexpr size_t kMostWaiting = 512;
constexpr int64_t kMostWaitingBytes = int64_t{64} << 20;
constexpr std::chrono::seconds kLongestWait{1};

}  // namespace

InstallBatch::~InstallBatch() {
  for (const Waiting& w : waiting_) inUse_.Remove(w.content.part.staged().path());
}

void InstallBatch::Add(size_t index, std::unique_ptr<FileDownload> download,
                       StagedContent content) {
  // The wait is measured from the oldest file, so later ones do not put the flush off.
  if (waiting_.empty()) since_ = std::chrono::steady_clock::now();
  const StagedFile& staged = content.part.staged();
  inUse_.Add(staged.path());
  holds_.insert(FoldedPathKey(staged.target()));
  holds_.insert(FoldedPathKey(staged.path()));
  bytes_ += fs::FileSize(staged.path()).value_or(0);
  waiting_.push_back({index, std::move(download), std::move(content)});
}

bool InstallBatch::Holds(const std::string& target, const std::string& part) const {
  return holds_.contains(FoldedPathKey(target)) || holds_.contains(FoldedPathKey(part));
}

bool InstallBatch::Due() const {
  // 512 files of 1 KiB are due by count at half a MiB; two files of 32 MiB are due by bytes.
  return waiting_.size() >= kMostWaiting || bytes_ >= kMostWaitingBytes ||
         (!waiting_.empty() && std::chrono::steady_clock::now() - since_ >= kLongestWait);
}

std::optional<InstallBatch::Failure> InstallBatch::Install(
    const std::function<void(size_t index, const Installed& how)>& done) {
  // The queue is emptied before anything can fail, so a failed batch is not tried again by the
  // next call.
  std::vector<Waiting> batch = std::exchange(waiting_, {});
  holds_.clear();
  bytes_ = 0;
  std::vector<std::string> parts;
  for (const Waiting& w : batch) parts.push_back(w.content.part.staged().path());
  std::optional<Failure> failed;
  // A failed flush does not say whose data is missing, so nothing is installed and the first entry
  // carries the error.
  if (auto flushed = fs::FlushFiles(parts); !flushed && !batch.empty()) {
    Waiting& first = batch.front();
    failed = Failure{
        first.index,
        Error::Wrap("installing " + first.download->job().file.Path, std::move(flushed.error())),
        std::move(first.download)};
  }
  for (Waiting& w : batch) {
    if (failed) break;
    // Taken before the content is moved into InstallFlushed().
    const std::string folder = ParentPath(w.content.part.staged().target());
    auto installed = w.download->InstallFlushed(std::move(w.content));
    if (!installed) {
      failed = Failure{w.index, std::move(installed.error()), std::move(w.download)};
      break;
    }
    folders_.insert(folder);
    done(w.index, *installed);
  }
  for (const std::string& part : parts) inUse_.Remove(part);
  return failed;  // The parts not installed go with `batch`.
}

std::vector<std::string> InstallBatch::Folders() const {
  return {folders_.begin(), folders_.end()};
}

}  // namespace tq
