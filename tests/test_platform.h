// The few things tests do differently on Windows and POSIX: read-only marks, and
// whether the fixed "C:\" game folders may be made by a test. Test-only.
#pragma once

#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "platform/env.h"

namespace tq::testing {

/// Marks a file read-only (no write permission bits; the read-only attribute).
inline bool MakeReadOnly(const std::string& path) {
#ifdef _WIN32
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         SetFileAttributesW(w.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
#else
  return ::chmod(path.c_str(), 0444) == 0;
#endif
}

/// Whether files carry POSIX permission bits (Windows has a read-only mark only).
inline bool HasPermissionBits() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

/// True when the program runs under Wine rather than on Windows itself.
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

/// Whether tests may create and remove the fixed game folders on drive C:. Only in a
/// throwaway Wine prefix that the test runner marks with TQ_TEST_SCRATCH_DRIVE_C=1;
/// never on a real Windows machine.
inline bool MayUseFixedFolders() {
  return RunningUnderWine() && GetEnv("TQ_TEST_SCRATCH_DRIVE_C").value_or("") == "1";
}

/// A text as it appears between the quotation marks of a JSON string (for paths:
/// backslashes doubled, nothing else needing escapes in test paths).
inline std::string JsonPathText(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tq::testing
