// What the portable launch functions (process.cpp) need from the system: starting a
// program and starting the URL handler. For process.cpp and process_*.cpp only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tq::process {

/// Starts `executable` without waiting for it; the error is the system's own. Once the
/// program has ended, `running` (set before the start) is cleared.
Status Start(const std::string& executable, const std::string& workingDir,
             const std::vector<std::string>& arguments, const WineSetup& wine,
             std::shared_ptr<std::atomic<bool>> running);

/// Starts the system's handler for `address`; may fail or throw, the caller ignores it.
void StartUrlHandler(const std::string& address);

/// Runs `program` to its end (RunProgram); the error is the system's own.
Result<int> RunToEnd(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tq::process
