// A stand-in for a new launcher in the tests of the launcher's own update:
//   stand_in_launcher --version
//       answers $TQ_STAND_IN_VERSION (9999.0 without it); with $TQ_STAND_IN_ANSWER
//       "exit" it ends with status 1 instead, with "hang" it never answers;
//   stand_in_launcher
//       starts as a new window does: settles a swap of its folder, writes down where
//       and how it started into $TQ_RECORD_FILE (when set), and marks itself good,
//       unless $TQ_STAND_IN_COME_UP is "no": then it ends with status 3, as a window
//       that did not come up;
//   stand_in_launcher swap DIR VERSION FROM STOP PATH...
//       swaps the files PATH... staged in DIR's staging folder and ends at once, as a
//       kill would end it, after step number STOP (0: none).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "update/launcher_swap.h"

namespace {

std::string Env(const char* name, std::string fallback) {
  return tq::GetEnv(name).value_or(std::move(fallback));
}

int AnswerVersion() {
  const std::string answer = Env("TQ_STAND_IN_ANSWER", "");
  if (answer == "exit") return 1;
  if (answer == "hang")
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%s\n", Env("TQ_STAND_IN_VERSION", "9999.0").c_str());
  return 0;
}

int StartAsWindow(int arguments) {
  const std::string program = tq::ExecutablePath();
  const std::string version = Env("TQ_STAND_IN_VERSION", "9999.0");
  const tq::SwapAtStart at = tq::ResumeLauncherSwap(program, version, tq::Starter::Window);
  if (const std::string record = Env("TQ_RECORD_FILE", ""); !record.empty()) {
    const std::string lines = tq::fs::CurrentDir().value_or("?") + "\nmanifest " +
                              Env("TQ_MANIFEST_URL", "") + "\narguments " +
                              std::to_string(arguments) + "\n";
    (void)tq::fs::WriteFileAtomically(record, lines, 0644);
  }
  if (at.restart) return 4;
  if (Env("TQ_STAND_IN_COME_UP", "") == "no") return 3;
  if (at.onTrial) (void)tq::MarkLauncherGood(tq::ParentPath(program), version);
  return 0;
}

int SwapAndStop(char** argv, int argc) {
  const std::string dir = argv[2];
  const int stop = std::atoi(argv[5]);
  std::vector<std::string> paths(argv + 6, argv + argc);
  int step = 0;
  const tq::Status swapped =
      tq::SwapStagedFiles(dir, paths, argv[3], argv[4], [stop, &step](std::string_view) {
        if (++step == stop) std::_Exit(9);
      });
  if (!swapped) {
    std::fprintf(stderr, "%s\n", swapped.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") return AnswerVersion();
  if (argc >= 6 && std::string(argv[1]) == "swap") return SwapAndStop(argv, argc);
  return StartAsWindow(argc - 1);
}
