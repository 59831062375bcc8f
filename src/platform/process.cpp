#include "platform/process.h"

#include <exception>

#include "platform/internal/process_start.h"

namespace tq {

Result<StartedProgram> LaunchGameProcess(const std::string& executable,
                                         const std::string& workingDir,
                                         const std::vector<std::string>& arguments,
                                         const WineSetup& wine) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  Status started;
  try {
    started = process::Start(executable, workingDir, arguments, wine, running);
  } catch (const std::exception& e) {
    started = Fail(e.what());
  }
  TQ_TRY_WRAP("failed to start " + executable, std::move(started));
  return StartedProgram(std::move(running));
}

Result<int> RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  Result<int> status = 0;
  try {
    status = process::RunToEnd(program, arguments);
  } catch (const std::exception& e) {
    status = Fail(e.what());
  }
  return TQ_TRY_WRAP("failed to start " + program, std::move(status));
}

void OpenURL(const std::string& address) {
  try {
    process::StartUrlHandler(address);
  } catch (...) {
    // Opening the web site is a courtesy; nothing is reported.
  }
}

void OpenFolder(const std::string& folder) {
  // The handler of addresses opens a local folder in the file manager too (xdg-open,
  // and the shell's FileProtocolHandler).
  OpenURL(folder);
}

}  // namespace tq
