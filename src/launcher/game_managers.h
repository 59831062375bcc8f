// Where game managers (Lutris, Bottles) keep this user's Windows programs on Linux:
// the Wine prefixes they made, searched for the fixed Windows game folders.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tq
