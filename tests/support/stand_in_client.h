// A stand-in game client for tests: it writes its working folder and its arguments,
// one per line, into a record file. On POSIX it is a shell script; on Windows a copy
// of the small recorder program built beside the tests (argv_recorder.cpp), which
// learns the record file from the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tq::test {

/// Installs the stand-in at `exe`; once started it writes `record`, then keeps running
/// for as long as a file "<record>.hold" exists.
void InstallStandInClient(const std::string& exe, const std::string& record);

/// A file at `exe` that the system refuses to start.
void InstallUnstartableClient(const std::string& exe);

/// What the stand-in wrote (working folder, then the arguments), once it has run.
std::optional<std::vector<std::string>> ReadStandInRecord(const std::string& record);

}  // namespace tq::test
