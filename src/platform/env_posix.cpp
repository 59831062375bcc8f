#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tq {
namespace {

// How much of each game manager's folders is looked at: enough for any real setup,
// and a bound on the work when a folder is huge.
constexpr size_t kMostEntries = 64;
constexpr int64_t kMostSettingsBytes = 64 * 1024;

// Where the system's package manager puts programs; no user keeps files there.
constexpr std::string_view kProgramFolders[] = {
    "/bin",       "/sbin",          "/usr/bin",        "/usr/sbin",
    "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/usr/local/games"};

std::string Home() { return GetEnv("HOME").value_or(""); }

// An XDG base folder: the variable when it holds an absolute path, else the default
// under the home folder (none without a home).
std::string XdgDir(const char* variable, std::string_view fallback) {
  if (auto value = GetEnv(variable); value && value->starts_with('/')) return *value;
  const std::string home = Home();
  if (home.empty()) return "";
  return JoinPath({home, fallback}, PathStyle::Posix);
}

std::string DefaultWinePrefix() {
  const std::string home = Home();
  return home.empty() ? "" : JoinPath({home, ".wine"}, PathStyle::Posix);
}

std::string FolderInPrefix(const std::string& prefix, std::string_view windowsPath) {
  // "C:\Games\Diablo II" -> "<prefix>/drive_c/Games/Diablo II".
  std::string rest(windowsPath.substr(VolumeName(windowsPath, PathStyle::Windows).size()));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return JoinPath({prefix, "drive_c", rest}, PathStyle::Posix);
}

// The first entries of `dir` (by name, so the choice does not depend on the disk),
// as full paths; `wanted` says which kinds count.
std::vector<std::string> FirstEntries(const std::string& dir, bool (*wanted)(const fs::DirEntry&)) {
  std::vector<std::string> names;
  if (dir.empty()) return names;
  auto entries = fs::ReadDir(dir);
  if (!entries) return names;
  for (const fs::DirEntry& e : *entries)
    if (wanted(e)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (names.size() > kMostEntries) names.resize(kMostEntries);
  for (std::string& name : names) name = JoinPath({dir, name}, PathStyle::Posix);
  return names;
}

bool IsFolder(const fs::DirEntry& e) { return e.kind == fs::EntryKind::Dir; }
bool IsYaml(const fs::DirEntry& e) {
  return e.kind == fs::EntryKind::File && e.name.ends_with(".yml");
}

// The value of the first line "key: value" of a small YAML file, at any indentation,
// unquoted and with a leading "~/" made the home folder. Lutris writes its paths so.
std::string YamlValue(const std::string& file, std::string_view key) {
  if (auto size = fs::FileSize(file); !size || *size > kMostSettingsBytes) return "";
  auto text = fs::ReadFile(file);
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(key) || line.substr(key.size()).find(':') != 0) continue;
    std::string_view value = TrimSpace(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("~/")) {
      const std::string home = Home();
      return home.empty() ? "" : JoinPath({home, value.substr(2)}, PathStyle::Posix);
    }
    if (value.starts_with('/')) return std::string(value);
    return "";
  }
  return "";
}

// The Wine prefixes of the game managers, in search order, without repeats and
// without the one that $WINEPREFIX (or its default) already stands for.
std::vector<std::string> ManagerPrefixes() {
  std::vector<std::string> prefixes;
  const std::string config = XdgDir("XDG_CONFIG_HOME", ".config");
  const std::string data = XdgDir("XDG_DATA_HOME", ".local/share");
  const std::string home = Home();

  prefixes.push_back(DefaultWinePrefix());
  for (const std::string& base : {config, data}) {
    if (base.empty()) continue;
    for (const std::string& game : FirstEntries(JoinPath({base, "lutris", "games"}), IsYaml))
      prefixes.push_back(YamlValue(game, "prefix"));
  }
  std::string lutrisGames;
  for (const std::string& base : {config, data}) {
    if (lutrisGames.empty() && !base.empty())
      lutrisGames = YamlValue(JoinPath({base, "lutris", "system.yml"}), "game_path");
  }
  if (lutrisGames.empty() && !home.empty()) lutrisGames = JoinPath({home, "Games"});
  for (std::string& game : FirstEntries(lutrisGames, IsFolder)) prefixes.push_back(game);
  if (!data.empty())
    for (std::string& bottle : FirstEntries(JoinPath({data, "bottles", "bottles"}), IsFolder))
      prefixes.push_back(bottle);
  if (!home.empty()) {
    const std::string flatpak =
        JoinPath({home, ".var/app/com.usebottles.bottles/data/bottles/bottles"});
    for (std::string& bottle : FirstEntries(flatpak, IsFolder)) prefixes.push_back(bottle);
  }

  std::vector<std::string> seen = {CleanPath(GetEnv("WINEPREFIX").value_or(""), PathStyle::Posix)};
  if (seen.front().empty() || seen.front() == ".") seen.front() = DefaultWinePrefix();
  std::vector<std::string> out;
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) continue;
    const std::string cleaned = CleanPath(prefix, PathStyle::Posix);
    if (std::find(seen.begin(), seen.end(), cleaned) != seen.end()) continue;
    seen.push_back(cleaned);
    out.push_back(cleaned);
  }
  return out;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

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
  return FolderInPrefix(prefix, windowsPath);
}

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

bool IsInstalledProgramFolder(const std::string& dir) {
  const std::string cleaned = CleanPath(dir, PathStyle::Posix);
  for (std::string_view folder : kProgramFolders)
    if (cleaned == folder) return true;
  return ::access(dir.c_str(), W_OK) != 0;
}

std::vector<std::string> GameManagerFolders(std::span<const std::string_view> windowsPaths) {
  std::vector<std::string> folders;
  for (const std::string& prefix : ManagerPrefixes())
    for (std::string_view path : windowsPaths) folders.push_back(FolderInPrefix(prefix, path));
  return folders;
}

}  // namespace tq
