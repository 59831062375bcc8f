// The launcher's icon for its window where the desktop draws one from a theme (Linux):
// the name the desktop entry gives it, and its PNG images (16 to 128 pixels) compiled
// into the program for when the theme does not have it, as for a launcher that is not
// installed. No images on Windows, where the program's icon resource serves.
#pragma once

#include <span>
#include <string_view>

namespace tq {

extern const std::string_view launcherIconName;
extern const std::span<const std::string_view> launcherIconImages;

}  // namespace tq
