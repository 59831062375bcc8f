/*
 * Opens or creates the file, locks its first byte without waiting, and hands back an object whose
 * handle holds the lock until it is destroyed.
 */
#include "platform/file_lock.h"
#include "platform/internal/win_utf.h"

namespace tq {
namespace {

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(win::Handle h) : h_(std::move(h)) {}
  // Closing the handle ends the lock.

 private:
  win::Handle h_;
};

Error LockError(const std::string& path, DWORD code) {
  return win::SystemErrorAt("lock", path, code);
}

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path) {
  // c_str() would end at an embedded null, and a file of another name would be locked.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(Error("lock " + path + ": invalid argument"));
  // Sharing is allowed, so that a second taker gets as far as LockFileEx and learns that the lock
  // is held, instead of failing to open the file.
  win::Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!h.valid()) return std::unexpected(LockError(path, GetLastError()));
  // LockFileEx locks belong to the handle, so a second handle in this process is refused too.
  OVERLAPPED at{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    // A lock held elsewhere is an answer, not an error: the result succeeds with a null pointer.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::unique_ptr<FileLock>();
    return std::unexpected(LockError(path, err));
  }
  return std::make_unique<WindowsFileLock>(std::move(h));
}

}  // namespace tq
