// The support log's folder and its locked append on Windows.
#include "base/paths.h"
#include "platform/env.h"
#include "platform/internal/win_utf.h"
#include "platform/log.h"

namespace tq {
namespace {

Error SysError(const std::string& op, const std::string& path, DWORD code) {
  return win::SystemError(op + " " + path, code);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string SupportLogDir() {
  std::string local = GetEnv("LOCALAPPDATA").value_or("");
  if (local.empty()) local = JoinPath({GetEnv("USERPROFILE").value_or("."), "AppData", "Local"});
  return JoinPath({local, "tarnquill-launcher"});
}

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

Status AppendLogLine(const std::string& path, std::string_view line, int64_t maxBytes) {
  // The lock lives on a file of its own, which is never rotated: every appender
  // serialises on the same file whatever happens to the log itself.
  const std::string lockPath = path + ".lock";
  Handle lock{CreateFileW(win::Wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (lock.h == INVALID_HANDLE_VALUE)
    return std::unexpected(SysError("open", lockPath, GetLastError()));
  OVERLAPPED whole{};
  if (!LockFileEx(lock.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return std::unexpected(SysError("lock", lockPath, GetLastError()));

  const std::wstring widePath = win::Wide(path);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (GetFileAttributesExW(widePath.c_str(), GetFileExInfoStandard, &info)) {
    const int64_t size =
        (static_cast<int64_t>(info.nFileSizeHigh) << 32) | static_cast<int64_t>(info.nFileSizeLow);
    if (size > 0 && size + static_cast<int64_t>(line.size()) > maxBytes &&
        !MoveFileExW(widePath.c_str(), win::Wide(path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING))
      return std::unexpected(SysError("rename", path, GetLastError()));
  }
  Handle log{CreateFileW(widePath.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (log.h == INVALID_HANDLE_VALUE) return std::unexpected(SysError("open", path, GetLastError()));
  DWORD written = 0;
  if (!WriteFile(log.h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size())
    return std::unexpected(SysError("write", path, GetLastError()));
  UnlockFileEx(lock.h, 0, MAXDWORD, MAXDWORD, &whole);
  return {};
}

}  // namespace tq
