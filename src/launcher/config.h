// The settings file and the game-folder rules: stateless functions that the
// application object and its actions call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/records.h"
#include "release/reserved_names.h"

namespace tq {

inline constexpr std::string_view kModDirName = "TarnquillD2";
/// The launcher's folder inside the user's configuration folder.
inline constexpr std::string_view kUserConfigDirName = "tarnquill-launcher";
inline constexpr std::string_view kClientExeName = "d2.exe";
inline constexpr std::string_view kManifestURLVariable = "TQ_MANIFEST_URL";
inline constexpr std::string_view kLocalRealmHost = "127.0.0.1";

/// The retail archives a valid game folder holds, in the order missing ones are named.
inline constexpr std::array<std::string_view, 3> requiredRetailFiles = {"d2data.mpq", "d2exp.mpq",
                                                                        "patch_d2.mpq"};

/// A fresh configuration: skip to Battle.net on, everything else off or empty.
Config DefaultConfig();

/// The most a settings file may hold: far more than any real one, and a bound on what
/// a file (or a link to a device) planted in its place makes the launcher read.
inline constexpr int64_t kConfigFileLimit = 1024 * 1024;

/// Reads a settings file. A missing file gives the defaults; a file that cannot be read
/// or decoded is an error (the launcher then starts from the defaults).
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);

/// Writes the settings through "<path>.tmp" and a rename, so the file is always whole.
Status SaveConfig(const std::string& path, const Config& settings);

/// Before a save replaces the settings file at `path`: a file there that LoadConfig
/// cannot read (a typing mistake in it, say) is moved aside to "<path>.bak", or
/// "<path>.bak2" and so on when that is taken, so that no save loses it. The backup's
/// path, or an empty text when the file reads or there is none.
Result<std::string> KeepUnreadableSettings(const std::string& path);

/// "127.0.0.1" for a local server, otherwise the live realm (`liveHost`, by default
/// the built-in realm host).
std::string ActiveRealmHost(const Config& settings);
std::string ActiveRealmHost(const Config& settings, std::string_view liveHost);

/// The client's switches, in a fixed order.
std::vector<std::string> BuildLaunchArgs(const Config& settings);

std::string ModDir(const std::string& gameFolder);

/// d2.exe in the mod folder when it exists, else the game folder's, else the mod
/// folder's path (so a caller can name it).
std::string ClientExePath(const std::string& gameFolder);

/// Checks `folder` (trimmed) for the retail archives. A folder that does not exist (or
/// is no folder) is told apart from one that lacks archives.
ValidationResult ValidateD2Dir(const std::string& folder);

/// `path` with a leading "~" (alone, or before a separator) replaced by the home
/// folder (HomeDir); any other path, or every path when no home is known, unchanged.
/// The window's folder field offers it; the settings keep what they are given.
std::string ExpandHome(const std::string& path);

/// The first valid candidate: the launcher's folder, its parent, the fixed folders,
/// then the fixed folders inside the Wine prefixes of game managers (see
/// GameManagerFolders); empty when none is valid.
std::string DetectD2Dir(const std::string& launcherFolder);

}  // namespace tq
