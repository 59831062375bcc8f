#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/internal/errno_text.h"

namespace tq {
namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }  // Closing the file ends the lock.

 private:
  int fd_;
};

Error LockError(const std::string& path, int err) { return ErrnoErrorAt("lock", path, err); }

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(LockError(path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(LockError(path, errno));
  // flock locks belong to the open file, so a second open in this process is refused too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return std::unexpected(LockError(path, err));
  }
  return std::make_unique<PosixFileLock>(fd);
}

}  // namespace tq
