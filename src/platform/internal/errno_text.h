// The text of a POSIX error number in the lower case of Go-style messages
// ("connection refused"); a leading acronym keeps its capitals. For *_posix.cpp only.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace tq {

inline std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  const bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !acronym) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

}  // namespace tq
