// A stand-in game client for tests: it writes its working folder and its arguments,
// one per line, into a record file. On POSIX it is a shell script; on Windows a copy
// of the small recorder program built beside the tests (TQ_ARGV_RECORDER), which
// learns the record file from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/game_folder.h"

#ifdef _WIN32
#include <filesystem>
#else
#include <sys/stat.h>
#endif

namespace tq::testing {

inline void InstallStandInClient(const std::string& exe, const std::string& record) {
#ifdef _WIN32
  auto u8 = [](const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  };
  if (!fs::MkdirAll(ParentPath(exe), 0755)) throw std::runtime_error("mkdir for " + exe);
  std::filesystem::copy_file(u8(JoinPath({ExecutableDir(), TQ_ARGV_RECORDER})), u8(exe),
                             std::filesystem::copy_options::overwrite_existing);
  SetEnv("TQ_RECORD_FILE", record);
#else
  WriteTestFile(exe, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + record +
                         ".part\" && mv \"" + record + ".part\" \"" + record + "\"\n");
  ::chmod(exe.c_str(), 0755);
#endif
}

/// A file at `exe` that the system refuses to start.
inline void InstallUnstartableClient(const std::string& exe) {
  WriteTestFile(exe, "not a program\n");  // No exec bit, and no program at all.
}

/// What the stand-in wrote (working folder, then the arguments), once it has run.
inline std::optional<std::vector<std::string>> ReadStandInRecord(const std::string& record) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 400 && !fs::Exists(record); ++i) std::this_thread::sleep_for(25ms);
  auto text = fs::ReadFile(record);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
#ifdef _WIN32
  // Items of "<length>:<text>\n": the command line, the count, the arguments (the
  // program's own name first), the folder, and more that is not needed here.
  std::vector<std::string> items;
  for (size_t pos = 0; pos < text->size();) {
    const size_t colon = text->find(':', pos);
    if (colon == std::string::npos) return std::nullopt;
    const size_t len = std::stoul(text->substr(pos, colon - pos));
    items.push_back(text->substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  if (items.size() < 2) return std::nullopt;
  const size_t argc = std::stoul(items[1]);
  if (items.size() < 3 + argc) return std::nullopt;
  lines.push_back(items[2 + argc]);
  lines.insert(lines.end(), items.begin() + 3, items.begin() + 2 + static_cast<long>(argc));
#else
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text->substr(start, nl - start));
#endif
  return lines;
}

}  // namespace tq::testing
