// The release keys the windowed launcher trusts, as `tqctl keygen` prints them and
// separated by blanks. The launcher that ships trusts the build's own
// (TQ_RELEASE_PUBLIC_KEYS, release_keys.cpp). The window tests build a second launcher
// that trusts the tests' key in their place (tests/window/test_release_keys.cpp), so
// that they can sign the releases it installs; that one is never shipped.
#pragma once

#include <string_view>

namespace tq {

extern const std::string_view launcherReleaseKeys;

}  // namespace tq
