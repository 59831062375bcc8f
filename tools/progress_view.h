// How `tqctl update` shows progress on standard error: on a terminal one bar line,
// redrawn in place and never wider than the terminal, with the file, the run's percent
// and its transfer; on anything else (a log, a pipe) one plain line per event. The
// transfer reads as the launcher's window has it: the run's bytes done and to fetch, the
// speed over the last seconds (once a second has passed) and the time left ("82 MB of
// 241 MB · 5.8 MB/s · about 27 s left"), in decimal units.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "update/progress.h"

namespace tq::cli {

/// The speed of a run from (time, bytes done) samples of its last seconds, as the
/// window measures it.
class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kWindow{5000};
  /// Below this the speed says more about the first pieces than about the link.
  static constexpr std::chrono::milliseconds kShortestSpan{1000};

  /// Takes a sample of `done` of `total` bytes; counts that start again or another
  /// total begin a new run.
  void Sample(Clock::time_point now, int64_t done, int64_t total);
  /// "82 MB of 241 MB · 5.8 MB/s · about 27 s left" at the last sample, with as many of
  /// its parts as are known, up to `parts` (1: the bytes alone, 2: and the speed).
  std::string Text(size_t parts = 3) const;

 private:
  struct Point {
    Clock::time_point at;
    int64_t done = 0;
  };
  std::deque<Point> samples_;
  int64_t total_ = -1;
};

/// "about 27 s left", "about 4 min left", "about 1 h 5 min left".
std::string TimeLeftText(double seconds);

class ProgressView {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  /// The bar is redrawn at most this often; a file's last chunk is always shown.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  /// `columns` tells the terminal's width at each redraw (0 or none: 80 columns).
  ProgressView(
      Writer write, bool terminal,
      std::function<Clock::time_point()> now = [] { return Clock::now(); },
      std::function<size_t()> columns = {});

  void Show(const ProgressEvent& event);
  /// Ends a bar line that is still open, so that what follows starts on its own line.
  void Finish();

 private:
  void ShowLine(const ProgressEvent& event);
  void ShowBar(const ProgressEvent& event);
  /// Samples the event's transfer: the run's bytes when it tells them, else those of
  /// its file.
  void Measure(const ProgressEvent& event);

  Writer write_;
  bool terminal_;
  std::function<Clock::time_point()> now_;
  std::function<size_t()> columns_;
  bool barOpen_ = false;
  size_t barWidth_ = 0;
  Clock::time_point lastDraw_{};
  TransferMeter meter_;
  bool measured_ = false;  // The event shown last had bytes to tell.
  std::string file_;       // The file measured, while the run tells no bytes of its own.
};

/// "512 B", "1.5 KiB", "12.0 MiB", "3.0 GiB".
std::string FormatSize(double bytes);

/// How many terminal columns `text` (UTF-8) takes: one per character, two for the
/// wide characters of East Asian scripts and for emoji.
size_t DisplayWidth(std::string_view text);

}  // namespace tq::cli
