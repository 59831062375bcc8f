// The one command line that CommandLineToArgvW (and the C runtime) turns back into a
// program and its arguments exactly. Windows only; for the process files and for tests
// that start programs with standard handles of their own.
#pragma once

#include <string>
#include <vector>

namespace tq::win {

/// `program` enclosed in quotation marks where it needs them, then each argument,
/// quoted and escaped where it needs it, after one blank.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& arguments);

}  // namespace tq::win
