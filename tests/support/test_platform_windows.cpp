/*
 * Detects Wine at run time and derives the HTTP and drive C: answers from that one check.
 */
#include "platform/env.h"
#include "platform/internal/win_utf.h"
#include "tests/support/test_platform.h"

namespace tq::test {

bool MakeReadOnly(const std::string& path) {
  const std::wstring w = win::Wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  // A failed lookup must not reach the OR, which keeps the file's other attributes, such as
  // hidden.
  return attrs != INVALID_FILE_ATTRIBUTES &&
         SetFileAttributesW(w.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
}

bool HasPermissionBits() { return false; }

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function; the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool HttpDecodesCompressedBodies() { return !RunningUnderWine(); }

bool MayUseFixedFolders() {
  // An unset variable counts as "", so the answer is false.
  return RunningUnderWine() && GetEnv("TQ_TEST_SCRATCH_DRIVE_C").value_or("") == "1";
}

}  // namespace tq::test
