// The process's surroundings: environment variables, the executable's folder, and
// where the fixed Windows game folders are found on this platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq {

/// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

/// Sets or removes an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

/// The folder that holds the running executable, or "." when it cannot be found.
std::string ExecutableDir();

/// Where a fixed Windows folder such as "C:\Games\Diablo II" lives here: the path
/// itself on Windows; inside the Wine prefix ($WINEPREFIX, default ~/.wine, then
/// "drive_c" and the rest with "/") elsewhere.
std::string NativeWindowsFolder(std::string_view windowsPath);

}  // namespace tq
