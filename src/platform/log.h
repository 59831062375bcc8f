// The support log: one line per event that matters (start, the game folder, the
// manifest and its version, each file updated, each error, the game started, exit),
// appended by the launcher and `tqctl update` so that a player can attach it to a bug
// report. Lines carry a UTC time, the program and its process id; addresses lose
// their user names, passwords, queries and fragments. The file is bounded: when a line
// would take it past its limit it becomes `<log>.1` (replacing the older copy) and a
// new file starts. Several processes may append at once; every line stays whole.
//
//   tq::StartSupportLog("tqctl");       // once, at the start of main
//   tq::LogEvent("manifest 1.2.0 from https://example.org/releases/manifest.json");
//
// Logging never fails the caller: a log that cannot be written is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq {

/// The log's size limit; with its one rotated copy it never takes more than twice this.
inline constexpr int64_t kSupportLogMaxBytes = 512 * 1024;

/// The log's folder: $XDG_STATE_HOME/tarnquill-launcher (default
/// ~/.local/state/tarnquill-launcher); %LOCALAPPDATA%\tarnquill-launcher on Windows.
std::string SupportLogDir();
/// The log file in that folder, "launcher.log".
std::string SupportLogPath();

/// Directs LogEvent of this process to `path` (its folder is made when missing), names
/// the lines after `program` and writes the start line.
void StartSupportLog(std::string_view program, const std::string& path = SupportLogPath(),
                     int64_t maxBytes = kSupportLogMaxBytes);
/// Appends one line for `event` to the log StartSupportLog chose; nothing before that.
/// Line breaks and other control characters in `event` become spaces, and an event
/// longer than 4 KiB keeps its first 2 KiB and its last 1 KiB.
void LogEvent(std::string_view event);
/// Writes the exit line and stops logging.
void StopSupportLog(int exitStatus);

/// Lines for the log that come in a burst (one per file of a run), written a few dozen
/// at a time in one append: each line as LogEvent writes it, in the order they came. A
/// line waits at most kLogBatchWait, counted from the first that waits, for the next
/// Add or Poll to write it; Flush and the destructor write what waits. Not for several
/// threads at once.
class LogBatch {
 public:
  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  ~LogBatch() { Flush(); }

  void Add(std::string_view event);
  /// Writes what waits once it has waited long enough.
  void Poll();
  void Flush();

 private:
  std::string lines_;
  size_t count_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

inline constexpr std::chrono::milliseconds kLogBatchWait{100};
inline constexpr size_t kLogBatchLines = 64;

/// `text` with the user name, password, query and fragment taken out of every
/// address in it ("https://u:p@host/a?t=1" becomes "https://host/a").
std::string RedactAddresses(std::string_view text);

/// This process's id, as the log's lines show it.
int64_t CurrentProcessId();

/// Appends `line` (one or more lines, each ending in a line break) to the file at `path` under a
/// lock that other processes honour, first moving a file that the line would take past `maxBytes`
/// to `<path>.1`.
Status AppendLogLine(const std::string& path, std::string_view line, int64_t maxBytes);

}  // namespace tq
