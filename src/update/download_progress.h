// The "downloading" events of one file, throttled: the first piece always shows, then
// at most one event per 100 ms, and the piece that completes the file always shows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "release/manifest.h"
#include "update/progress.h"

namespace tq {

class DownloadProgress {
 public:
  DownloadProgress(const ManifestFile& file, int64_t index, int64_t count,
                   const std::function<void(ProgressEvent)>& sink)
      : file_(file), index_(index), count_(count), sink_(sink) {}

  /// The bytes the whole file is expected to have; 0 or less when unknown.
  void SetTotal(int64_t total) { total_ = total; }

  /// `made` bytes of the file are in place; `final` when this piece ends it.
  void Report(int64_t made, bool final) {
    constexpr auto kInterval = std::chrono::milliseconds(100);
    if (last_ && !final && std::chrono::steady_clock::now() - *last_ < kInterval) return;
    sink_(Event(made));
    // Taken after the sink returns: its own time does not count towards the interval.
    last_ = std::chrono::steady_clock::now();
  }

 private:
  ProgressEvent Event(int64_t made) const {
    const int64_t percent = total_ < 1 ? 0 : std::min<int64_t>(made * 100 / total_, 100);
    ProgressEvent event;
    event.Stage = "downloading";
    event.File = file_.Path;
    event.Downloaded = made;
    event.Total = total_;
    event.Percent = (index_ * 100 + percent) / count_;
    event.Message = "Downloading " + file_.Path + " (" + std::to_string(percent) + "%)...";
    return event;
  }

  const ManifestFile& file_;
  int64_t index_;
  int64_t count_;
  const std::function<void(ProgressEvent)>& sink_;
  int64_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace tq
