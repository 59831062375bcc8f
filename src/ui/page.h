// The launcher page: one HTML document with its styles and script inline, compiled
// into the program with the build-time realm host and web site written in.
#pragma once

#include <string_view>

namespace tq {

extern const std::string_view launcherPage;

/// The address the page is shown under: an origin of its own, which no web site shares;
/// the host serves calls only from it.
inline constexpr const char* kPageAddress = "tq-launcher://app/";

}  // namespace tq
