// The launcher page: one HTML document with its styles and script inline, compiled
// into the program with the build-time realm host and web site written in.
#pragma once

#include <string_view>

namespace tq {

extern const std::string_view launcherPage;

}  // namespace tq
