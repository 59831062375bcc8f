// The environment through the wide API, so that values outside the ANSI code page
// survive; the executable's folder from GetModuleFileNameW.
#include <string>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/internal/win_utf.h"

namespace tq {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = win::Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value also reports 0, but leaves the last error alone.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small.
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(win::Wide(name).c_str(), win::Wide(value).c_str());
}

void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(win::Wide(name).c_str(), nullptr);
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() {
  const std::string exe = ExecutablePath();
  return exe.empty() ? "." : ParentPath(exe, PathStyle::Windows);
}

std::string NativeWindowsFolder(std::string_view windowsPath) { return std::string(windowsPath); }

namespace {

// A folder the environment names, when it names an absolute one.
std::string AbsoluteFolderIn(const std::string& variable) {
  auto value = GetEnv(variable);
  if (!value || !IsAbsolutePath(*value, PathStyle::Windows)) return "";
  return *value;
}

}  // namespace

std::string HomeDir() { return AbsoluteFolderIn("USERPROFILE"); }

std::string UserConfigDir() { return AbsoluteFolderIn("APPDATA"); }

std::string UserDataDir() { return AbsoluteFolderIn("LOCALAPPDATA"); }

bool IsInstalledProgramFolder(const std::string& dir) {
  // Permissions here are ACLs that no attribute shows: only trying tells. The probe
  // is created new and goes away with its handle, so nothing is left behind.
  const std::wstring probe = win::Wide(JoinPath(
      {dir, ".tq-write-probe-" + std::to_string(GetCurrentProcessId())}, PathStyle::Windows));
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

// Windows programs come with their own installers, not from a package manager.
bool IsPackageManagedFolder(const std::string&) { return false; }

}  // namespace tq
