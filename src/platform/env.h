// The process's surroundings: environment variables, the executable's folder, the
// user's own configuration folder, and where the fixed Windows game folders are found
// on this platform.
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

/// Where a fixed Windows folder such as "C:\Games\Diablo II" lives here: the path
/// itself on Windows; inside the Wine prefix ($WINEPREFIX, default ~/.wine, then
/// "drive_c" and the rest with "/") elsewhere.
std::string NativeWindowsFolder(std::string_view windowsPath);

/// The folder where this user's programs keep their settings: $XDG_CONFIG_HOME
/// (default ~/.config) on POSIX systems, %APPDATA% on Windows. Empty when the
/// environment names none (a relative $XDG_CONFIG_HOME counts as none).
std::string UserConfigDir();

/// True when `dir` is where the system installs programs (/usr/bin and its kin) or
/// this user cannot create files in it: a program there keeps its files elsewhere.
bool IsInstalledProgramFolder(const std::string& dir);

/// The fixed Windows folders `windowsPaths` inside the other Wine prefixes where game
/// managers keep this user's Windows programs, prefix by prefix, in the order the
/// prefixes are searched: ~/.wine when $WINEPREFIX names another one, the prefixes
/// named by Lutris's game settings ($XDG_CONFIG_HOME/lutris/games/*.yml, then
/// $XDG_DATA_HOME/lutris/games/*.yml), the folders in Lutris's games folder (the
/// game_path of its system.yml, default ~/Games), then the bottles of Bottles
/// ($XDG_DATA_HOME/bottles/bottles/*, then the Flatpak's
/// ~/.var/app/com.usebottles.bottles/data/bottles/bottles/*). Only those folders are
/// listed, one level each and at most 64 entries of each, and each prefix counts
/// once. Nothing on Windows, where the fixed folders are the machine's own.
std::vector<std::string> GameManagerFolders(std::span<const std::string_view> windowsPaths);

}  // namespace tq
