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

// One "key: value" line of a small YAML file, the value unquoted; `nested` when the
// line is indented (it belongs to the mapping of the last line that was not).
struct YamlLine {
  bool nested = false;
  std::string_view key;
  std::string_view value;
};

// The "key: value" lines of `text`, in order. Game managers write plain block YAML;
// that is all this reads.
std::vector<YamlLine> YamlLines(std::string_view text) {
  std::vector<YamlLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view line = TrimSpace(raw);
    const size_t colon = line.find(':');
    if (line.empty() || line.starts_with('#') || colon == std::string_view::npos) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    lines.push_back({raw.front() == ' ' || raw.front() == '\t', line.substr(0, colon), value});
  }
  return lines;
}

// The value of the first line "key: value" of a small YAML file, at any indentation,
// as a path, with a leading "~/" made the home folder. Lutris writes its paths so.
std::string YamlValue(const std::string& file, std::string_view key) {
  auto text = fs::ReadFile(file, kMostSettingsBytes);
  if (!text) return "";
  for (const YamlLine& line : YamlLines(*text)) {
    if (line.key != key) continue;
    if (line.value.starts_with("~/")) {
      const std::string home = HomeDir();
      return home.empty() ? "" : JoinPath({home, line.value.substr(2)}, PathStyle::Posix);
    }
    if (line.value.starts_with('/')) return std::string(line.value);
    return "";
  }
  return "";
}

// The name of a runner that a game manager's file gives as `key`, inside the top-level
// mapping `section` (or at the top level when `section` is empty). A runner is a folder
// of the manager's runners folder: a name that would lead out of it counts as none.
std::string RunnerName(const std::string& file, std::string_view section, std::string_view key) {
  auto text = fs::ReadFile(file, kMostSettingsBytes);
  if (!text) return "";
  bool inSection = section.empty();
  for (const YamlLine& line : YamlLines(*text)) {
    if (!line.nested) inSection = section.empty() || line.key == section;
    if (!inSection || line.key != key || line.nested == section.empty()) continue;
    const std::string_view name = line.value;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos)
      return "";
    return std::string(name);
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

// The Wine prefix that holds `folder`: the folder above its last drive_c, when it
// holds the registry that every prefix has.
std::string PrefixHolding(const std::string& folder) {
  std::string prefix = CleanPath(folder, PathStyle::Posix);
  while (!prefix.empty() && prefix != "/" && prefix != ".") {
    const std::string parent = ParentPath(prefix, PathStyle::Posix);
    if (BaseName(prefix, PathStyle::Posix) == "drive_c") {
      if (fs::Exists(JoinPath({parent, "system.reg"}, PathStyle::Posix))) return parent;
      return "";
    }
    if (parent == prefix) break;
    prefix = parent;
  }
  return "";
}

// The wine of a runner named for `prefix`: Bottles keeps its settings in the bottle,
// Lutris in the settings of the game whose prefix it is.
std::string RunnerWine(const std::string& prefix) {
  auto installed = [](const std::string& runnersDir, const std::string& name) -> std::string {
    if (name.empty()) return "";
    const std::string wine = JoinPath({runnersDir, name, "bin", "wine"}, PathStyle::Posix);
    return fs::Exists(wine) ? wine : "";
  };
  const std::string bottle = JoinPath({prefix, "bottle.yml"}, PathStyle::Posix);
  if (fs::Exists(bottle)) {
    const std::string bottles = ParentPath(ParentPath(prefix, PathStyle::Posix), PathStyle::Posix);
    return installed(JoinPath({bottles, "runners"}, PathStyle::Posix),
                     RunnerName(bottle, "", "Runner"));
  }
  const std::string data = UserDataDir();
  if (data.empty()) return "";
  const std::string runners = JoinPath({data, "lutris", "runners", "wine"}, PathStyle::Posix);
  for (const std::string& base : {UserConfigDir(), data}) {
    if (base.empty()) continue;
    for (const std::string& game : FirstEntries(JoinPath({base, "lutris", "games"}), IsYaml)) {
      if (CleanPath(YamlValue(game, "prefix"), PathStyle::Posix) != prefix) continue;
      if (std::string wine = installed(runners, RunnerName(game, "wine", "version")); !wine.empty())
        return wine;
    }
  }
  return "";
}

}  // namespace

WineSetup WineSetupFor(const std::string& folder) {
  if (NativePathStyle() == PathStyle::Windows) return {};
  WineSetup setup;
  setup.prefix = PrefixHolding(folder);
  if (!setup.prefix.empty()) setup.program = RunnerWine(setup.prefix);
  return setup;
}

std::vector<std::string> GameManagerFolders(std::span<const std::string_view> windowsPaths) {
  // Windows programs there are the machine's own: no Wine prefix holds them.
  if (NativePathStyle() == PathStyle::Windows) return {};
  std::vector<std::string> folders;
  for (const std::string& prefix : ManagerPrefixes())
    for (std::string_view path : windowsPaths) folders.push_back(FolderInWinePrefix(prefix, path));
  return folders;
}

}  // namespace tq
