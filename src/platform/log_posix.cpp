// The support log's folder and its locked append on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/internal/errno_text.h"
#include "platform/log.h"

namespace tq {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err));
}

// Holds an open descriptor and its lock until the end of the scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SysError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string SupportLogDir() {
  std::string state = GetEnv("XDG_STATE_HOME").value_or("");
  // The base directory rules ignore a relative value.
  if (!IsAbsolutePath(state)) state = JoinPath({GetEnv("HOME").value_or(""), ".local", "state"});
  return JoinPath({state, "tarnquill-launcher"});
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

Status AppendLogLine(const std::string& path, std::string_view line, int64_t maxBytes) {
  // The lock lives on a file of its own, which is never rotated: every appender
  // serialises on the same file whatever happens to the log itself.
  const std::string lockPath = path + ".lock";
  Descriptor lock{::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return std::unexpected(SysError("open", lockPath, errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(SysError("lock", lockPath, errno));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(line.size()) > maxBytes) {
    const std::string rotated = path + ".1";
    if (::rename(path.c_str(), rotated.c_str()) != 0)
      return std::unexpected(SysError("rename", path, errno));
  }
  Descriptor log{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (log.fd < 0) return std::unexpected(SysError("open", path, errno));
  return WriteAll(log.fd, path, line);
}

}  // namespace tq
