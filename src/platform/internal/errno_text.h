// The text of a POSIX error number in the lower case of system messages ("connection
// refused"; a leading acronym keeps its capitals), and the kind of failure it means.
// For *_posix.cpp, *_linux.cpp and http_curl.cpp only.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace tq {

inline std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  const bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !acronym) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

inline ErrorKind ErrnoKind(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case ENOSPC:
    case EDQUOT: return ErrorKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    default: return ErrorKind::Other;
  }
}

/// "<context>: <system text>", with the error number's kind.
inline Error ErrnoError(const std::string& context, int err) {
  return Error(context + ": " + ErrnoText(err), ErrnoKind(err));
}

/// "<op> <path>[ <other>]: <system text>", at the file `path` (Error::AtFile).
inline Error ErrnoErrorAt(const std::string& op, const std::string& path, int err,
                          const std::string& other = {}) {
  const std::string context = op + " " + path + (other.empty() ? "" : " " + other);
  return Error::AtFile(context, path, Error(ErrnoText(err), ErrnoKind(err)));
}

}  // namespace tq
