// What a publisher checks of the launcher builds it offers, so that nothing that
// cannot be a launcher reaches a player: each platform's program is there (and
// executable, for Linux), of the platform's file type, and says the offered version
// (the Linux program when run with --version, the Windows one in its version
// resource); a platform left out is named.
//
//   auto notes = CheckLauncherBuilds(dir, entry, {.allowMissingPlatform = false});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace tq {

/// What a program's file is, by its headers.
enum class ProgramKind {
  NotAProgram,
  ElfX8664,        // A Linux x86-64 program (or shared object).
  ElfOther,        // Another ELF file: another machine, or 32 bits.
  PeX8664Gui,      // A 64-bit Windows program with a window of its own.
  PeX8664Console,  // A 64-bit Windows program of the console.
  PeOther,         // Another Windows file: 32 bits, another machine.
};

/// The kind of the program whose file begins with `head` (its first 4 KiB or more).
ProgramKind ProgramKindOf(std::string_view head);

/// The product version of a Windows program's version resource ("0.2.0.0"), from the
/// bytes of its file; nothing when it has none.
std::optional<std::string> WindowsProductVersion(std::string_view file);

/// The program files of the launcher for `platform` ("tarnquill-launcher" and "tqctl",
/// with ".exe" for windows-x64), the window's first.
std::vector<std::string> LauncherProgramNames(std::string_view platform);

struct LauncherCheckOptions {
  /// A platform of kLauncherPlatforms that the entry leaves out is a note, not an
  /// error.
  bool allowMissingPlatform = false;
  /// Whether the Linux programs can be run here to ask their version.
  bool runLinuxPrograms = false;
  std::chrono::milliseconds answerLimit = std::chrono::seconds(10);
};

/// Checks the launcher builds of `entry`, made from the folder `dir` (one folder per
/// platform), as above. Returns the notes to show; the first refusal is an error that
/// names the file and says what to do.
Result<std::vector<std::string>> CheckLauncherBuilds(const std::string& dir,
                                                     const LauncherRelease& entry,
                                                     const LauncherCheckOptions& options);

}  // namespace tq
