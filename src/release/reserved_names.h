// The names a mod folder keeps for the launcher's own files, so that no release can
// ship (or remove) one of them: the files at the mod folder's root (the settings, the
// mod folder's state, the update lock, each with the temporary file of its atomic
// save) and the update engine's files beside any target (".tq-" parts, ".download.tmp").
#pragma once

#include <array>
#include <string_view>

namespace tq {

inline constexpr std::string_view kConfigFileName = "launcher-config.json";
inline constexpr std::string_view kModStateFileName = "launcher-state.json";
inline constexpr std::string_view kUpdateLockFileName = "launcher-update.lock";
/// How the temporary file of an atomic save is named: the file's own name followed by
/// this.
inline constexpr std::string_view kSaveSuffix = ".tmp";

/// The launcher's own files at the mod folder's root; each also with kSaveSuffix.
inline constexpr std::array<std::string_view, 3> kOwnRootFiles = {
    kConfigFileName, kModStateFileName, kUpdateLockFileName};

/// How a download's temporary file name ends. Manifest paths may not end so.
inline constexpr std::string_view kTemporaryDownloadSuffix = ".download.tmp";
/// How the names of the update engine's own files beside a target begin. Manifest
/// paths may not name such a file.
inline constexpr std::string_view kReservedNamePrefix = ".tq-";

}  // namespace tq
