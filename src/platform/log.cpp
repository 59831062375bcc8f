#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "platform/fs.h"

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

std::string UtcNow() {
  return FormatUtcTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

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
    const size_t cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    const size_t authorityEnd = std::min(rest.find('/'), rest.size());
    const size_t at = rest.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    out.append(rest);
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

void LogEvent(std::string_view event) {
  SupportLog& log = TheLog();
  std::lock_guard lock(log.mu);
  if (!log.started) return;
  const std::string line =
      UtcNow() + " " + log.prefix + " " + RedactAddresses(OneLine(event)) + "\n";
  (void)AppendLogLine(log.path, line, log.maxBytes);
}

void StopSupportLog(int exitStatus) {
  LogEvent("exit " + std::to_string(exitStatus));
  SupportLog& log = TheLog();
  std::lock_guard lock(log.mu);
  log.started = false;
}

}  // namespace tq
