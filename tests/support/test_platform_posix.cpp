/*
 * Fixed answers for POSIX builds; only the read-only mark makes a system call.
 */
#include <sys/stat.h>

#include "tests/support/test_platform.h"

namespace tq::test {

// Replaces the whole mode, so execute bits go too.
bool MakeReadOnly(const std::string& path) { return ::chmod(path.c_str(), 0444) == 0; }
bool HasPermissionBits() { return true; }
bool RunningUnderWine() { return false; }
bool HttpDecodesCompressedBodies() { return true; }
bool MayUseFixedFolders() { return false; }

}  // namespace tq::test
