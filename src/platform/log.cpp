#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace tq {
namespace {

struct SupportLog {
  std::mutex mu;
  bool started = false;
  std::string path;
  std::string prefix;  // "<program>[<pid>]"
  int64_t maxBytes = kSupportLogMaxBytes;
};

SupportLog& TheLog() {
  static SupportLog log;
  return log;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool EndsAddress(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')';
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// An event longer than this keeps its start and its end, with the middle left out: a
// version or an address that a server made huge stays one short line.
constexpr size_t kMostEventBytes = 4096;

// The start of `text` up to `size` bytes, cut before a UTF-8 sequence that would not fit.
std::string_view Head(std::string_view text, size_t size) {
  while (size > 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
    --size;
  return text.substr(0, size);
}

std::string Shortened(std::string text) {
  if (text.size() <= kMostEventBytes) return text;
  const std::string_view head = Head(text, kMostEventBytes / 2);
  size_t tailStart = text.size() - kMostEventBytes / 4;
  while (tailStart < text.size() && (static_cast<unsigned char>(text[tailStart]) & 0xC0) == 0x80)
    ++tailStart;
  const std::string_view tail = std::string_view(text).substr(tailStart);
  return std::string(head) + " ... (" + std::to_string(text.size() - head.size() - tail.size()) +
         " bytes left out) ... " + std::string(tail);
}

std::string UtcNow() { return FormatUtcTime(CurrentUtcSecond()); }

}  // namespace

std::string SupportLogPath() { return JoinPath({SupportLogDir(), "launcher.log"}); }

std::string RedactAddresses(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    size_t schemeStart = mark;
    while (schemeStart > i && IsSchemeChar(text[schemeStart - 1])) --schemeStart;
    size_t end = mark + 3;
    while (end < text.size() && !EndsAddress(text[end]) &&
           static_cast<unsigned char>(text[end]) >= 0x20)
      ++end;
    // Punctuation that ends a sentence or a context ("%s: %w") is not the address's.
    while (end > mark + 3 && std::string_view(":,.;").find(text[end - 1]) != std::string_view::npos)
      --end;
    out.append(text.substr(i, mark + 3 - i));
    std::string_view rest = text.substr(mark + 3, end - mark - 3);
    if (schemeStart == mark) {  // "://" without a scheme is no address.
      out.append(rest);
      i = end;
      continue;
    }
    // The user information goes first: a password may hold a "#" or a "?".
    const std::string address =
        WithoutUserInfo(text.substr(schemeStart, end - schemeStart)).substr(mark - schemeStart + 3);
    out.append(std::string_view(address).substr(0, address.find_first_of("?#")));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

void StartSupportLog(std::string_view program, const std::string& path, int64_t maxBytes) {
  {
    SupportLog& log = TheLog();
    std::lock_guard lock(log.mu);
    log.path = path;
    log.prefix = std::string(program) + "[" + std::to_string(CurrentProcessId()) + "]";
    log.maxBytes = maxBytes;
    log.started = true;
    // The folder is only the user's own; a missing one is made, a failure is skipped.
    if (const std::string dir = ParentPath(path); !dir.empty()) (void)fs::MkdirAll(dir, 0700);
  }
  LogEvent(std::string("start ") + std::string(kLauncherVersion));
}

namespace {

/// The line LogEvent writes for `event`; the log's lock is held.
std::string LineOf(const SupportLog& log, std::string_view event) {
  return UtcNow() + " " + log.prefix + " " + Shortened(RedactAddresses(OneLine(event))) + "\n";
}

}  // namespace

void LogEvent(std::string_view event) {
  SupportLog& log = TheLog();
  std::lock_guard lock(log.mu);
  if (!log.started) return;
  (void)AppendLogLine(log.path, LineOf(log, event), log.maxBytes);
}

void LogBatch::Add(std::string_view event) {
  {
    SupportLog& log = TheLog();
    std::lock_guard lock(log.mu);
    if (!log.started) return;
    if (count_ == 0) since_ = std::chrono::steady_clock::now();
    lines_ += LineOf(log, event);
  }
  if (++count_ >= kLogBatchLines) return Flush();
  Poll();
}

void LogBatch::Poll() {
  if (count_ > 0 && std::chrono::steady_clock::now() - since_ >= kLogBatchWait) Flush();
}

void LogBatch::Flush() {
  if (count_ == 0) return;
  SupportLog& log = TheLog();
  std::lock_guard lock(log.mu);
  if (log.started) (void)AppendLogLine(log.path, lines_, log.maxBytes);
  lines_.clear();
  count_ = 0;
}

void StopSupportLog(int exitStatus) {
  LogEvent("exit " + std::to_string(exitStatus));
  SupportLog& log = TheLog();
  std::lock_guard lock(log.mu);
  log.started = false;
}

}  // namespace tq
