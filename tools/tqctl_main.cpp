// tqctl: the launcher's command-line companion (tools/tqctl.h).
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "tools/tqctl.h"

int main(int argc, char** argv) {
  tq::UseUtf8StandardStreams();
  const std::vector<std::string> args = tq::ProgramArguments(argc, argv);
  return tq::cli::Main(args);
}
