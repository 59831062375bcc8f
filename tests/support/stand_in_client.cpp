#include "tests/support/stand_in_client.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "tests/support/game_folder.h"

namespace tq::test {

// The record as each platform's stand-in writes it (stand_in_client_*.cpp).
std::optional<std::vector<std::string>> ParseStandInRecord(const std::string& text);

void InstallUnstartableClient(const std::string& exe) {
  WriteTestFile(exe, "not a program\n");  // No exec bit, and no program at all.
}

std::optional<std::vector<std::string>> ReadStandInRecord(const std::string& record) {
  using namespace std::chrono_literals;
  // The record is moved into place whole, but under load (on Windows at least) the
  // first read right after the move can still fail: it is read again until it parses.
  for (int i = 0; i < 400; ++i) {
    if (auto text = fs::ReadFile(record))
      if (auto parsed = ParseStandInRecord(*text)) return parsed;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

}  // namespace tq::test
