// An exclusive lock on a file, held until the lock object goes away (or the process
// ends): flock on POSIX systems, LockFileEx on Windows. Advisory: it keeps out only
// those who ask for the same lock.
//
//   auto lock = TQ_TRY(FileLock::TryAcquire(dir + "/launcher-update.lock"));  // Opened.
//   if (!lock) { /* somebody else holds it */ }

#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tq {

class FileLock {
 public:
  /// Opens `path`, creating an empty file when there is none (never through a link),
  /// and takes the lock without waiting. Null when somebody else holds it, including
  /// another FileLock of this process.
  static Result<std::unique_ptr<FileLock>> TryAcquire(const std::string& path);

  virtual ~FileLock() = default;
};

}  // namespace tq
