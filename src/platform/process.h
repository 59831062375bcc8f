// Starting other programs: the game without waiting for it, and tools a command runs to
// their end.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tq {

/// Where a Windows program runs on a system that is not Windows: the Wine prefix
/// (WINEPREFIX) and the wine program. Each part left empty takes the launcher's own:
/// its environment's WINEPREFIX, and the `wine` found on PATH. Windows itself has no
/// use for it.
struct WineSetup {
  std::string prefix;
  std::string program;

  bool operator==(const WineSetup&) const = default;
};

/// A program that LaunchGameProcess started: nobody waits for it, but whether it still
/// runs can be asked. A default-made one stands for none.
class StartedProgram {
 public:
  StartedProgram() = default;
  /// `running` is cleared by whoever sees the program end.
  explicit StartedProgram(std::shared_ptr<const std::atomic<bool>> running)
      : running_(std::move(running)) {}

  /// Whether the program still runs; false for none.
  bool Running() const { return running_ && running_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> running_;
};

/// Starts `executable` with `arguments` in `workingDir`, with the launcher's
/// environment (with `wine.prefix` as WINEPREFIX when set) and the standard streams
/// on the null device, and does not wait for it. A Windows executable on another
/// system runs through `wine` (and then counts as running while `wine` does). Fails
/// with "failed to start <executable>: <cause>", known when the call returns.
Result<StartedProgram> LaunchGameProcess(const std::string& executable,
                                         const std::string& workingDir,
                                         const std::vector<std::string>& arguments,
                                         const WineSetup& wine = {});

/// Opens `address` with the system's handler for its scheme; every failure is ignored.
void OpenURL(const std::string& address);

/// Shows `folder` in the system's file manager; every failure is ignored.
void OpenFolder(const std::string& folder);

/// The program called `name` (on Windows with ".exe" added) in the first folder of PATH
/// that holds one; folders that PATH names relatively are passed over. Nothing when none
/// holds it.
std::optional<std::string> FindProgram(const std::string& name);

/// Runs `program` with `arguments` in this program's folder and environment, and waits
/// for its end: its standard input is the null device, its output and its errors go to
/// this program's standard error. Gives its exit status (on POSIX systems 128 and the
/// signal's number when a signal ended it); fails with "failed to start <program>:
/// <cause>" when it cannot be started.
Result<int> RunProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tq
