/*
 * Gives the launcher the release keys that the build configuration holds.
 */
#include "app/release_keys.h"

#include "base/build_config.h"

namespace tq {

extern const std::string_view launcherReleaseKeys = kReleasePublicKeys;

}  // namespace tq
