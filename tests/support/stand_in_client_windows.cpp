// The Windows stand-in: a copy of the recorder program that lies beside the tests
// (TQ_ARGV_RECORDER names it), told where to write by TQ_RECORD_FILE.
#include <filesystem>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/stand_in_client.h"

namespace tq::test {

void InstallStandInClient(const std::string& exe, const std::string& record) {
  auto u8 = [](const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  };
  (void)fs::MkdirAll(ParentPath(exe), 0755);  // A missing folder fails the copy below.
  std::filesystem::copy_file(u8(JoinPath({ExecutableDir(), TQ_ARGV_RECORDER})), u8(exe),
                             std::filesystem::copy_options::overwrite_existing);
  SetEnv("TQ_RECORD_FILE", record);
}

// Items of "<length>:<text>\n": the command line, the count, the arguments (the
// program's own name first), the folder, and more that is not needed here.
std::optional<std::vector<std::string>> ParseStandInRecord(const std::string& text) {
  std::vector<std::string> items;
  for (size_t pos = 0; pos < text.size();) {
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos) return std::nullopt;
    const size_t len = std::stoul(text.substr(pos, colon - pos));
    items.push_back(text.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  if (items.size() < 2) return std::nullopt;
  const size_t argc = std::stoul(items[1]);
  if (items.size() < 3 + argc) return std::nullopt;
  std::vector<std::string> lines;
  lines.push_back(items[2 + argc]);
  lines.insert(lines.end(), items.begin() + 3, items.begin() + 2 + static_cast<long>(argc));
  return lines;
}

}  // namespace tq::test
