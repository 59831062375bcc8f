#include "launcher/game_managers.h"

#include <algorithm>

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

std::string DefaultWinePrefix() {
  const std::string home = HomeDir();
  return home.empty() ? "" : JoinPath({home, ".wine"}, PathStyle::Posix);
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
  auto text = fs::ReadFile(file, kMostSettingsBytes);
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
      const std::string home = HomeDir();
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
  const std::string config = UserConfigDir();
  const std::string data = UserDataDir();
  const std::string home = HomeDir();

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

std::vector<std::string> GameManagerFolders(std::span<const std::string_view> windowsPaths) {
  // Windows programs there are the machine's own: no Wine prefix holds them.
  if (NativePathStyle() == PathStyle::Windows) return {};
  std::vector<std::string> folders;
  for (const std::string& prefix : ManagerPrefixes())
    for (std::string_view path : windowsPaths) folders.push_back(FolderInWinePrefix(prefix, path));
  return folders;
}

}  // namespace tq
