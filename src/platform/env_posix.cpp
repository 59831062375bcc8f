/*
 * Answers questions about the process from environment variables, the /proc/self/exe link and path
 * comparisons. The folder getters go through GetEnv and build their defaults under the home
 * folder, while ExecutableDir is derived from ExecutablePath. The two folder predicates clean the
 * path first, so that different spellings of one folder compare equal. Nothing is cached, so a
 * change made with SetEnv or UnsetEnv shows in the next call.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/env.h"

namespace tq {
namespace {

// Where the system's package manager puts programs; no user keeps files there.
constexpr std::string_view kProgramFolders[] = {
    "/bin",       "/sbin",          "/usr/bin",        "/usr/sbin",
    "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/usr/local/games"};

std::string Home() { return GetEnv("HOME").value_or(""); }

// An XDG base folder: the variable when it holds an absolute path, else the default
// under the home folder (none without a home).
std::string XdgDir(const char* variable, std::string_view fallback) {
  // An empty value fails the test for a leading slash too, so it falls back to the default just as
  // an unset one does.
  if (auto value = GetEnv(variable); value && value->starts_with('/')) return *value;
  const std::string home = Home();
  if (home.empty()) return "";
  return JoinPath({home, fallback}, PathStyle::Posix);
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv gave.
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // buffer may be incomplete and is given up.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ExecutableDir() {
  const std::string exe = ExecutablePath();
  return exe.empty() ? "." : ParentPath(exe, PathStyle::Posix);
}

std::string NativeWindowsFolder(std::string_view windowsPath) {
  std::string prefix;
  // An empty WINEPREFIX counts as unset; otherwise the prefix would be an empty path.
  if (auto wine = GetEnv("WINEPREFIX"); wine && !wine->empty()) {
    prefix = *wine;
  } else {
    prefix = JoinPath({GetEnv("HOME").value_or(""), ".wine"}, PathStyle::Posix);
  }
  return FolderInWinePrefix(prefix, windowsPath);
}

std::string HomeDir() { return Home(); }

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

bool IsPackageManagedFolder(const std::string& dir) {
  const std::string cleaned = CleanPath(dir, PathStyle::Posix);
  auto within = [&cleaned](std::string_view top) {
    // The character after the prefix must be a slash, so "/usrx/bin" is not within "/usr". The
    // index is in range: a path that starts with top but is not equal to it is longer.
    return cleaned == top || (cleaned.starts_with(top) && cleaned[top.size()] == '/');
  };
  return (within("/usr") && !within("/usr/local")) || within("/bin") || within("/sbin");
}

bool IsInstalledProgramFolder(const std::string& dir) {
  const std::string cleaned = CleanPath(dir, PathStyle::Posix);
  // The list comes before the access check because root may write to these folders, yet they must
  // still count as installed.
  for (std::string_view folder : kProgramFolders)
    if (cleaned == folder) return true;
  // access also fails for a folder that does not exist, so a missing one gives true.
  return ::access(dir.c_str(), W_OK) != 0;
}

}  // namespace tq
