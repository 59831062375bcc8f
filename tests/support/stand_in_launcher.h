// The stand-in new launcher (stand_in_launcher.cpp) as the tests find it: copied
// beside the test program, whose target names its file in TQ_STAND_IN_LAUNCHER.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"
#include "platform/env.h"

namespace tq::test {

/// A program's file name on this system: Windows starts programs by their ".exe".
inline std::string ProgramFileName(std::string_view name) {
  return std::string(name) + (NativePathStyle() == PathStyle::Windows ? ".exe" : "");
}

/// The stand-in launcher's file.
inline std::string StandInLauncher() { return JoinPath({ExecutableDir(), TQ_STAND_IN_LAUNCHER}); }

}  // namespace tq::test
