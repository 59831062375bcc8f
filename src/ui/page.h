// The launcher page: one HTML document with its styles and script inline, compiled
// into the program with the build-time realm host and web site written in.
#pragma once

#include <string_view>

namespace tq {

extern const std::string_view launcherPage;

/// The address the page is shown under: an https origin of its own, which no web site
/// shares; the host serves calls only from it. A name under .invalid never resolves,
/// so nothing can be fetched from it (on Windows the host serves the document itself).
inline constexpr const char* kPageAddress = "https://launcher.tarnquill.invalid/";

}  // namespace tq
