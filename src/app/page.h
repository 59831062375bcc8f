// The launcher page: one HTML document with its styles and script inline, compiled
// into the program with the build-time realm host and web site written in.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq {

extern const std::string_view launcherPage;

/// The address the page is shown under: an https origin of its own, which no web site
/// shares; the host serves calls only from it. A name under .invalid never resolves,
/// so nothing can be fetched from it (on Windows the host serves the document itself).
inline constexpr const char* kPageAddress = "https://launcher.tarnquill.invalid/";

/// The page's darkest colour (--bg-0 in launcher.html) as 0xRRGGBB: the window shows it
/// until the page has painted.
inline constexpr uint32_t kPageBackground = 0x09080a;
/// The smallest page size at which the launch options still fit in their card, with a
/// little room for the fonts of other systems.
inline constexpr int kPageMinWidth = 800;
inline constexpr int kPageMinHeight = 560;

}  // namespace tq
