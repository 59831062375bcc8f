// The few things tests do differently on Windows and POSIX: read-only marks, and
// whether the fixed "C:\" game folders may be made by a test (test_platform_*.cpp).
#pragma once

#include <string>

namespace tq::test {

/// Marks a file read-only (no write permission bits; the read-only attribute).
bool MakeReadOnly(const std::string& path);

/// Whether files carry POSIX permission bits (Windows has a read-only mark only).
bool HasPermissionBits();

/// True when the program runs under Wine rather than on Windows itself.
bool RunningUnderWine();

/// Whether the platform's HTTP client offers compressed bodies and decodes them (curl;
/// WinHTTP from Windows 8.1 on). Wine's WinHTTP refuses the option: nothing is offered,
/// and every body comes plain.
bool HttpDecodesCompressedBodies();

/// Whether tests may create and remove the fixed game folders on drive C:. Only in a
/// throwaway Wine prefix that the test runner marks with TQ_TEST_SCRATCH_DRIVE_C=1;
/// never on a real Windows machine.
bool MayUseFixedFolders();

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

}  // namespace tq::test
