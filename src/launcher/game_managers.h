// Where game managers (Lutris, Bottles) keep this user's Windows programs on Linux:
// the Wine prefixes they made, searched for the fixed Windows game folders.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tq {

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

/// How the Windows programs in `folder` run: when it lies in the drive_c of a Wine
/// prefix (a folder holding system.reg), in that prefix, and with the Wine of the
/// runner that the game manager which made the prefix names for it, when that runner
/// is installed: Lutris's `wine: version:` in the game settings that name the prefix
/// ($XDG_DATA_HOME/lutris/runners/wine/<version>/bin/wine), Bottles' `Runner:` in the
/// bottle's bottle.yml (runners/<runner>/bin/wine beside the bottles folder). Empty
/// parts are the launcher's own; all of it is empty on Windows and for a folder
/// outside any prefix.
WineSetup WineSetupFor(const std::string& folder);

}  // namespace tq
