#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/paths.h"
#include "platform/env.h"

namespace tq {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string ExecutableDir() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return ".";
  buf.resize(static_cast<size_t>(n));
  return ParentPath(buf, PathStyle::Posix);
}

std::string NativeWindowsFolder(std::string_view windowsPath) {
  std::string prefix;
  if (auto wine = GetEnv("WINEPREFIX"); wine && !wine->empty()) {
    prefix = *wine;
  } else {
    prefix = JoinPath({GetEnv("HOME").value_or(""), ".wine"}, PathStyle::Posix);
  }
  // "C:\Games\Diablo II" -> "<prefix>/drive_c/Games/Diablo II".
  std::string rest(windowsPath.substr(VolumeName(windowsPath, PathStyle::Windows).size()));
  for (char& c : rest)
    if (c == '\\') c = '/';
  return JoinPath({prefix, "drive_c", rest}, PathStyle::Posix);
}

}  // namespace tq
