// The process's surroundings: environment variables, the executable's folder, the
// user's own folders, and where the fixed Windows game folders are found on this
// platform.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

/// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

/// Sets or removes an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

/// The folder that holds the running executable, or "." when it cannot be found.
std::string ExecutableDir();

/// The running executable's file, or an empty text when it cannot be found. Taken at
/// the start of a program that may replace its own file: afterwards the system may
/// name the replaced file otherwise (Linux: with " (deleted)").
std::string ExecutablePath();

/// Where a fixed Windows folder such as "C:\Games\Diablo II" lives here: the path
/// itself on Windows; inside the Wine prefix ($WINEPREFIX, default ~/.wine, then
/// "drive_c" and the rest with "/") elsewhere.
std::string NativeWindowsFolder(std::string_view windowsPath);

/// This user's home folder: $HOME on POSIX systems, %USERPROFILE% on Windows. Empty
/// when the environment names none.
std::string HomeDir();

/// The folder where this user's programs keep their settings: $XDG_CONFIG_HOME
/// (default ~/.config) on POSIX systems, %APPDATA% on Windows. Empty when the
/// environment names none (a relative $XDG_CONFIG_HOME counts as none).
std::string UserConfigDir();

/// The folder where this user's programs keep their data: $XDG_DATA_HOME (default
/// ~/.local/share) on POSIX systems, %LOCALAPPDATA% on Windows. Empty when the
/// environment names none.
std::string UserDataDir();

/// True when `dir` is where the system installs programs (/usr/bin and its kin) or
/// this user cannot create files in it: a program there keeps its files elsewhere.
bool IsInstalledProgramFolder(const std::string& dir);

/// True when `dir` belongs to the system's package manager (/usr and what lies under
/// it but /usr/local, /bin, /sbin): a program there is updated with the package
/// manager, never by itself. Never on Windows, which has none.
bool IsPackageManagedFolder(const std::string& dir);

}  // namespace tq
