// Starting other programs without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tq {

/// Starts `executable` with `arguments` in `workingDir`, with the launcher's
/// environment and the standard streams on the null device, and does not wait for
/// it. Fails with "failed to start <executable>: <cause>", known when the call returns.
Status LaunchGameProcess(const std::string& executable, const std::string& workingDir,
                         const std::vector<std::string>& arguments);

/// Opens `address` with the system's handler for its scheme; every failure is ignored.
void OpenURL(const std::string& address);

}  // namespace tq
