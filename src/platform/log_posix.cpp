// The support log's folder and its locked append on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/internal/errno_text.h"
#include "platform/log.h"

namespace tq {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return ErrnoError(op + " " + path, err);
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SysError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The lock file and the log stay open between lines: opening both again for every
// line cost a tenth of a small file's install. Each line still checks, under
// the lock, that the open log is the one at `path` (another process may have rotated it).
struct OpenLog {
  std::string path;
  int lockFd = -1;
  int logFd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  void Close() {
    if (lockFd >= 0) ::close(lockFd);
    if (logFd >= 0) ::close(logFd);
    lockFd = logFd = -1;
  }
};

}  // namespace

std::string SupportLogDir() {
  std::string state = GetEnv("XDG_STATE_HOME").value_or("");
  // The base directory rules ignore a relative value.
  if (!IsAbsolutePath(state)) state = JoinPath({GetEnv("HOME").value_or(""), ".local", "state"});
  return JoinPath({state, "tarnquill-launcher"});
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

Status AppendLogLine(const std::string& path, std::string_view line, int64_t maxBytes) {
  static std::mutex mu;
  static OpenLog kept;
  std::lock_guard guard(mu);
  if (kept.path != path) {
    kept.Close();
    kept.path = path;
  }
  // The lock lives on a file of its own, which is never rotated: every appender
  // serialises on the same file whatever happens to the log itself.
  const std::string lockPath = path + ".lock";
  if (kept.lockFd < 0) {
    kept.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (kept.lockFd < 0) return std::unexpected(SysError("open", lockPath, errno));
  }
  while (::flock(kept.lockFd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(SysError("lock", lockPath, errno));
  struct Unlock {
    int fd;
    ~Unlock() { (void)::flock(fd, LOCK_UN); }
  } unlock{kept.lockFd};

  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  if (present && st.st_size > 0 && st.st_size + static_cast<int64_t>(line.size()) > maxBytes) {
    const std::string rotated = path + ".1";
    if (::rename(path.c_str(), rotated.c_str()) != 0)
      return std::unexpected(SysError("rename", path, errno));
    present = false;
  }
  if (kept.logFd >= 0 && (!present || st.st_dev != kept.device || st.st_ino != kept.inode)) {
    ::close(kept.logFd);
    kept.logFd = -1;
  }
  if (kept.logFd < 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SysError("open", path, errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(SysError("stat", path, err));
    }
    kept.logFd = fd;
    kept.device = opened.st_dev;
    kept.inode = opened.st_ino;
  }
  return WriteAll(kept.logFd, path, line);
}

}  // namespace tq
