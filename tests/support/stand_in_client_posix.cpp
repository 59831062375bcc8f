// The POSIX stand-in: a shell script that writes its record through a rename, so a
// reader never sees half of it.
#include <sys/stat.h>

#include "tests/support/game_folder.h"
#include "tests/support/stand_in_client.h"

namespace tq::test {

void InstallStandInClient(const std::string& exe, const std::string& record) {
  WriteTestFile(exe, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + record +
                         ".part\" && mv \"" + record + ".part\" \"" + record + "\"\nwhile [ -e \"" +
                         record + ".hold\" ]; do sleep 0.05; done\n");
  ::chmod(exe.c_str(), 0755);
}

std::optional<std::vector<std::string>> ParseStandInRecord(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace tq::test
