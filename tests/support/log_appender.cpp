// A program for the support log's tests: appends COUNT numbered lines of one writer
// to a log, as separate processes do in real use.
//   log_appender LOG MAX_BYTES WRITER COUNT
#include <cstdlib>
#include <string>

#include "platform/log.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string path = argv[1];
  const int64_t maxBytes = std::atoll(argv[2]);
  const std::string writer = argv[3];
  const int count = std::atoi(argv[4]);
  // Long enough that a torn write would show as a broken line.
  const std::string filler(200, 'x');
  for (int i = 0; i < count; ++i) {
    const std::string line = writer + " " + std::to_string(i) + " " + filler + " end\n";
    if (!tq::AppendLogLine(path, line, maxBytes)) return 1;
  }
  return 0;
}
