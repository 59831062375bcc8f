#include "tools/progress_view.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"

namespace tq::cli {
namespace {

constexpr size_t kBarCells = 24;
constexpr size_t kFileColumns = 32;

// The end of a long name tells more than its beginning.
std::string Shortened(const std::string& file) {
  if (file.size() <= kFileColumns) return file;
  size_t cut = file.size() - (kFileColumns - 3);
  // Never start inside a UTF-8 sequence.
  while (cut < file.size() && (static_cast<unsigned char>(file[cut]) & 0xC0) == 0x80) ++cut;
  return "..." + file.substr(cut);
}

std::string PercentText(int64_t percent) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%3lld%%",
                static_cast<long long>(std::clamp<int64_t>(percent, 0, 100)));
  return buf;
}

}  // namespace

std::string FormatRate(double bytesPerSecond) {
  char buf[32];
  if (bytesPerSecond < 1024)
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytesPerSecond);
  else if (bytesPerSecond < 1024.0 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", bytesPerSecond / 1024);
  else if (bytesPerSecond < 1024.0 * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024));
  else
    std::snprintf(buf, sizeof buf, "%.1f GiB/s", bytesPerSecond / (1024.0 * 1024 * 1024));
  return buf;
}

ProgressView::ProgressView(Writer write, bool terminal, std::function<Clock::time_point()> now)
    : write_(std::move(write)), terminal_(terminal), now_(std::move(now)) {}

void ProgressView::Show(const ProgressEvent& raw) {
  // Names and texts from the server reach the terminal as plain text.
  ProgressEvent event = raw;
  event.File = EscapeControls(raw.File);
  event.Message = EscapeControls(raw.Message);
  if (terminal_)
    ShowBar(event);
  else
    ShowLine(event);
}

void ProgressView::Finish() {
  if (!barOpen_) return;
  write_("\n");
  barOpen_ = false;
  barWidth_ = 0;
}

std::string ProgressView::Speed(const ProgressEvent& event) {
  const Clock::time_point now = now_();
  if (event.File != speedFile_ || event.Downloaded < speedStartBytes_) {
    speedFile_ = event.File;
    speedStart_ = now;
    speedStartBytes_ = event.Downloaded;
    return "";
  }
  const double seconds = std::chrono::duration<double>(now - speedStart_).count();
  if (seconds <= 0) return "";
  return FormatRate(static_cast<double>(event.Downloaded - speedStartBytes_) / seconds);
}

void ProgressView::ShowLine(const ProgressEvent& event) {
  std::string line = "[" + PercentText(event.Percent) + "] " + event.Message;
  if (event.Stage == "downloading") {
    line += " " + std::to_string(event.Downloaded) + "/" + std::to_string(event.Total) + " bytes";
    if (const std::string speed = Speed(event); !speed.empty()) line += ", " + speed;
  }
  write_(line + "\n");
}

void ProgressView::ShowBar(const ProgressEvent& event) {
  const bool downloading = event.Stage == "downloading";
  const std::string speed = downloading ? Speed(event) : "";
  if (event.Stage == "error" || event.Stage == "ready") {
    // The run's last word stays on screen on its own line.
    Finish();
    write_(event.Message + "\n");
    return;
  }
  const Clock::time_point now = now_();
  const bool fileDone = downloading && event.Downloaded >= event.Total;
  if (barOpen_ && !fileDone && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;

  const auto percent = static_cast<size_t>(std::clamp<int64_t>(event.Percent, 0, 100));
  const size_t filled = percent * kBarCells / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "] " +
                     PercentText(event.Percent) + " " + Shortened(event.File);
  if (!speed.empty()) line += "  " + speed;
  // Blanks wipe what a longer previous line left behind.
  const size_t width = line.size();
  if (width < barWidth_) line += std::string(barWidth_ - width, ' ');
  barWidth_ = width;
  write_("\r" + line);
  barOpen_ = true;
}

}  // namespace tq::cli
