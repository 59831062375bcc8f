#include "tools/progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace tq::cli {
namespace {

constexpr size_t kBarCells = 24;
constexpr size_t kFewestBarCells = 8;
constexpr size_t kFileColumns = 32;
constexpr size_t kFewestFileColumns = 12;
constexpr size_t kAssumedColumns = 80;

// The code point that starts at `text[i]`, and how many bytes it takes.
std::pair<char32_t, size_t> CodePointAt(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) n = 1;
  char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, n};
}

bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// A byte that is no valid UTF-8 shows as one replacement character.
size_t WidthOf(char32_t cp) { return IsWide(cp) ? 2 : 1; }

// The end of a long name tells more than its beginning: "..." and as much of the end
// as fits in `columns`, never split inside a character.
std::string Shortened(const std::string& file, size_t columns) {
  if (DisplayWidth(file) <= columns) return file;
  if (columns < 4) return "";
  std::vector<std::pair<size_t, size_t>> starts;  // Byte offset and width of each character.
  for (size_t i = 0; i < file.size();) {
    const auto [cp, n] = CodePointAt(file, i);
    starts.emplace_back(i, WidthOf(cp));
    i += n;
  }
  size_t room = columns - 3, cut = file.size();
  for (auto it = starts.rbegin(); it != starts.rend() && it->second <= room; ++it) {
    room -= it->second;
    cut = it->first;
  }
  return "..." + file.substr(cut);
}

// `text` cut to at most `columns` columns.
std::string Truncated(const std::string& text, size_t columns) {
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = CodePointAt(text, i);
    if (used + WidthOf(cp) > columns) return text.substr(0, i);
    used += WidthOf(cp);
    i += n;
  }
  return text;
}

std::string PercentText(int64_t percent) {
  // "  7%", " 42%", "100%": written out by hand, once for each of a run's many events.
  const auto p = static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
  std::string text = "   %";
  for (int digits = p, at = 2; at >= 0 && (digits > 0 || at == 2); digits /= 10, --at)
    text[static_cast<size_t>(at)] = static_cast<char>('0' + digits % 10);
  return text;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = CodePointAt(text, i);
    width += WidthOf(cp);
    i += n;
  }
  return width;
}

std::string FormatSize(double bytes) {
  char buf[32];
  if (bytes < 1024)
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  else if (bytes < 1024.0 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
  else if (bytes < 1024.0 * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
  else
    std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  return buf;
}

void TransferMeter::Sample(Clock::time_point now, int64_t done, int64_t total) {
  if (total != total_ || (!samples_.empty() && done < samples_.back().done)) {
    samples_.clear();
    total_ = total;
  }
  samples_.push_back({now, done});
  while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();
}

std::string TransferMeter::Text(size_t parts) const {
  if (samples_.empty() || parts == 0) return "";
  const Point& first = samples_.front();
  const Point& last = samples_.back();
  std::string text = FormatByteSize(last.done);
  if (total_ > 0) text += " of " + FormatByteSize(total_);
  const auto span = last.at - first.at;
  if (parts < 2 || span < kShortestSpan) return text;
  const double speed = static_cast<double>(std::max<int64_t>(last.done - first.done, 0)) /
                       std::chrono::duration<double>(span).count();
  text += " \u00b7 " + FormatByteSize(std::llround(speed)) + "/s";
  if (parts >= 3 && speed > 0 && last.done < total_)
    text += " \u00b7 " + TimeLeftText(static_cast<double>(total_ - last.done) / speed);
  return text;
}

std::string TimeLeftText(double seconds) {
  const int64_t s = std::max<int64_t>(1, std::llround(seconds));
  if (s < 60) return "about " + std::to_string(s) + " s left";
  const int64_t minutes = std::llround(static_cast<double>(s) / 60);
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

ProgressView::ProgressView(Writer write, bool terminal, std::function<Clock::time_point()> now,
                           std::function<size_t()> columns)
    : write_(std::move(write)),
      terminal_(terminal),
      now_(std::move(now)),
      columns_(std::move(columns)) {}

void ProgressView::Show(const ProgressEvent& raw) {
  // Names and texts from the server reach the terminal as plain text. Most have no
  // control character, and are shown as they are.
  std::optional<ProgressEvent> escaped;
  if (HasControls(raw.File) || HasControls(raw.Message)) {
    escaped = raw;
    escaped->File = EscapeControls(raw.File);
    escaped->Message = EscapeControls(raw.Message);
  }
  const ProgressEvent& event = escaped ? *escaped : raw;
  Measure(event);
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

void ProgressView::Measure(const ProgressEvent& event) {
  if (event.BytesToFetch > 0) {
    file_.clear();
    meter_.Sample(now_(), event.BytesDone, event.BytesToFetch);
    measured_ = true;
  } else if (event.Stage == "downloading") {
    if (event.File != file_) meter_ = TransferMeter();
    file_ = event.File;
    meter_.Sample(now_(), event.Downloaded, event.Total);
    measured_ = true;
  } else {
    measured_ = false;
  }
}

void ProgressView::ShowLine(const ProgressEvent& event) {
  // A failure is no step of the run at 0 %: its text stands alone.
  if (event.Stage == "error") {
    write_(event.Message + "\n");
    return;
  }
  std::string line;
  line.reserve(event.Message.size() + 16);
  line.append("[").append(PercentText(event.Percent)).append("] ").append(event.Message);
  if (event.Stage == "downloading" && measured_) line.append(" ").append(meter_.Text());
  line += '\n';
  write_(line);
}

void ProgressView::ShowBar(const ProgressEvent& event) {
  if (event.Stage == "error" || event.Stage == "ready") {
    // The run's last word stays on screen on its own line.
    Finish();
    write_(event.Message + "\n");
    return;
  }
  const Clock::time_point now = now_();
  const bool downloading = event.Stage == "downloading";
  const bool fileDone = downloading && event.Downloaded >= event.Total;
  if (barOpen_ && !fileDone && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;

  // One column stays free: a line that fills the last one wraps on some terminals, and
  // every redraw would then add a line.
  const size_t columns = columns_ && columns_() > 0 ? columns_() : kAssumedColumns;
  const size_t room = columns - 1;
  size_t cells = kBarCells;
  std::string transfer;
  auto fileRoom = [&] {
    const size_t used = cells + 3 + 4 + 1 + DisplayWidth(transfer);  // "[", "] ", "100%", " "
    return used >= room ? 0 : room - used;
  };
  // A narrow terminal gives up bar cells first, then the time left, the speed and the
  // bytes, then the name's start.
  for (size_t parts = measured_ ? 3 : 0;; --parts) {
    transfer = parts > 0 ? "  " + meter_.Text(parts) : "";
    cells = kBarCells;
    if (fileRoom() < kFewestFileColumns)
      cells = std::max(kFewestBarCells, cells - std::min(cells, kFewestFileColumns - fileRoom()));
    if (fileRoom() >= kFewestFileColumns || parts == 0) break;
  }

  const auto percent = static_cast<size_t>(std::clamp<int64_t>(event.Percent, 0, 100));
  const size_t filled = percent * cells / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] " +
                     PercentText(event.Percent) + " " +
                     Shortened(event.File, std::min(kFileColumns, fileRoom())) + transfer;
  line = Truncated(line, room);
  // Blanks wipe what a longer previous line left behind.
  const size_t width = DisplayWidth(line);
  if (width < barWidth_) line += std::string(std::min(barWidth_, room) - width, ' ');
  barWidth_ = width;
  write_("\r" + line);
  barOpen_ = true;
}

}  // namespace tq::cli
