// The "downloading" events of one file, throttled: the first piece always shows, then
// at most one event per 100 ms, and the piece that completes the file always shows.
// Every piece is told to the job's byte count, shown or not.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "update/download_job.h"
#include "update/progress.h"

namespace tq {

class DownloadProgress {
 public:
  explicit DownloadProgress(const DownloadJob& job) : job_(job) {}

  /// The bytes the whole file is expected to have; 0 or less when unknown.
  void SetTotal(int64_t total) { total_ = total; }

  /// `made` bytes of the file are in place; `final` when this piece ends it.
  void Report(int64_t made, bool final) {
    if (job_.made) job_.made(made);
    constexpr auto kInterval = std::chrono::milliseconds(100);
    if (last_ && !final && std::chrono::steady_clock::now() - *last_ < kInterval) return;
    job_.progress(Event(made));
    // Taken after the sink returns: its own time does not count towards the interval.
    last_ = std::chrono::steady_clock::now();
  }

 private:
  ProgressEvent Event(int64_t made) const {
    const int64_t percent = total_ < 1 ? 0 : std::min<int64_t>(made * 100 / total_, 100);
    ProgressEvent event;
    event.Stage = "downloading";
    event.File = job_.file.Path;
    event.Downloaded = made;
    event.Total = total_;
    event.Percent = (job_.index * 100 + percent) / job_.count;
    event.Message = "Downloading " + job_.file.Path + " (" + std::to_string(percent) + "%)...";
    return event;
  }

  const DownloadJob& job_;
  int64_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tq
