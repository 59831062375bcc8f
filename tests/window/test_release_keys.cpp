// The release key of the window tests' launcher: the tests' own, whose private half
// signs the releases that the tests serve it.
#include "app/release_keys.h"
#include "tests/support/release_keys.h"

namespace tq {

extern const std::string_view launcherReleaseKeys = kTestPublicKey;

}  // namespace tq
