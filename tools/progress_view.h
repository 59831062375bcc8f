// How `tqctl update` shows progress on standard error: on a terminal one bar line,
// redrawn in place and never wider than the terminal, with the file, the run's
// percent and the transfer speed; on anything else (a log, a pipe) one plain line per
// event, sizes in KiB and MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "update/progress.h"

namespace tq::cli {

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
  std::string Speed(const ProgressEvent& event);

  Writer write_;
  bool terminal_;
  std::function<Clock::time_point()> now_;
  std::function<size_t()> columns_;
  bool barOpen_ = false;
  size_t barWidth_ = 0;
  Clock::time_point lastDraw_{};
  std::string speedFile_;
  Clock::time_point speedStart_{};
  int64_t speedStartBytes_ = 0;
};

/// "512 B/s", "1.5 KiB/s", "12.0 MiB/s".
std::string FormatRate(double bytesPerSecond);
/// "512 B", "1.5 KiB", "12.0 MiB", "3.0 GiB".
std::string FormatSize(double bytes);

/// How many terminal columns `text` (UTF-8) takes: one per character, two for the
/// wide characters of East Asian scripts and for emoji.
size_t DisplayWidth(std::string_view text);

}  // namespace tq::cli
