/*
 * Reads and writes the launcher's settings, derives the client's arguments and realm host from
 * them, and finds and checks the game folder. Keys that the launcher does not know travel from
 * LoadConfig to SaveConfig in OtherKeys, so a load followed by a save keeps them. Folder detection
 * runs each candidate through the same check that ValidateD2Dir gives a single folder. Nothing is
 * cached here: each call looks at the disk again.
 */
#include "launcher/config.h"

#include <unordered_set>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "launcher/game_managers.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tq {
namespace {

// The fixed folders where retail installations usually live, as Windows names them;
// NativeWindowsFolder maps them to this platform. "games" and "Games" are both tried.
constexpr std::string_view kFixedGameFolders[] = {
    "C:\\D2Dev\\114d-clean",        "C:\\games\\Diablo II",
    "C:\\Games\\Diablo II",         "C:\\Program Files (x86)\\Diablo II",
    "C:\\Program Files\\Diablo II",
};

// NotFound separates a named folder that is not there from a blank name or a directory that could
// not be listed; those two leave it unset.
ValidationResult AllMissing(std::string dir) {
  ValidationResult r;
  r.Dir = std::move(dir);
  r.Missing.assign(requiredRetailFiles.begin(), requiredRetailFiles.end());
  r.NotFound = !r.Dir.empty() && !fs::IsDir(r.Dir);
  return r;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.SkipToBNet = true;
  return c;
}

// A file that does not exist is a first run and yields the defaults, while any other read failure
// is returned, so callers can tell the two apart.
Result<Config> LoadConfig(const std::string& path) {
  auto text = fs::ReadFile(path, kConfigFileLimit);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return DefaultConfig();
    return Fail(text.error());
  }
  Config loaded = DefaultConfig();
  // A file that is wrong in one place counts for nothing.
  TQ_TRY(DecodeJson(*text, &loaded));
  loaded.OtherKeys = UnknownMembersOf(*text, loaded);
  return loaded;
}

Status SaveConfig(const std::string& path, const Config& settings) {
  TQ_TRY(fs::MkdirAll(ParentPath(path), 0755));

  // The keys of other launchers come after ours, one a line as ours are.
  const std::string text = ToJsonWith(settings, settings.OtherKeys, JsonStyle::Indented);
  // The temporary file stays behind when a step fails; the next save replaces it.
  return fs::WriteFileAtomically(path, text + "\n", 0644);
}

// Moves a settings file that LoadConfig rejects out of the way and returns its new path. An empty
// string means nothing was moved, which includes the case of no file at all, since LoadConfig
// succeeds there.
Result<std::string> KeepUnreadableSettings(const std::string& path) {
  if (LoadConfig(path)) return std::string();
  constexpr int kMostBackups = 100;
  for (int n = 1; n <= kMostBackups; ++n) {
    // The first backup has no number: ".bak", then ".bak2", up to ".bak100". Taken names are
    // skipped so that an earlier backup is not overwritten.
    const std::string backup = path + ".bak" + (n == 1 ? "" : std::to_string(n));
    if (fs::EntryKindAt(backup)) continue;
    TQ_TRY_WRAP("keeping the settings file that could not be read", fs::Rename(path, backup));
    return backup;
  }
  return Fail("keeping the settings file that could not be read: " + path + ".bak to " + path +
              ".bak" + std::to_string(kMostBackups) + " are all taken");
}

std::string ActiveRealmHost(const Config& settings) {
  return ActiveRealmHost(settings, kDefaultRealmHost);
}

std::string ActiveRealmHost(const Config& settings, std::string_view liveHost) {
  return std::string(settings.LocalServer ? kLocalRealmHost : liveHost);
}

std::vector<std::string> BuildLaunchArgs(const Config& settings) {
  std::vector<std::string> args;
  if (settings.SkipToBNet) args.emplace_back("-skiptobnet");
  if (settings.Windowed) args.emplace_back("-w");
  if (settings.NoSound) args.emplace_back("-ns");
  if (settings.LocalServer) args.emplace_back("-local");
  return args;
}

std::string ModDir(const std::string& gameFolder) { return JoinPath({gameFolder, kModDirName}); }

// The copy in the mod folder wins over one in the game folder. When neither exists the mod folder
// path is still returned, so a result does not prove that the file is there.
std::string ClientExePath(const std::string& gameFolder) {
  const std::string primary = JoinPath({ModDir(gameFolder), kClientExeName});
  if (fs::Exists(primary)) return primary;
  if (std::string fallback = JoinPath({gameFolder, kClientExeName}); fs::Exists(fallback))
    return fallback;
  return primary;
}

ValidationResult ValidateD2Dir(const std::string& folder) {
  const std::string dir(TrimSpace(folder));
  if (dir.empty()) return AllMissing("");
  auto entries = fs::ReadDir(dir);
  if (!entries) return AllMissing(dir);

  // Lower-casing ASCII letters only gives exactly the Unicode simple lower-case result
  // here: no character outside ASCII lower-cases to a letter of the archive names.
  std::unordered_set<std::string> names;
  // Directories are left out, so a folder that bears an archive's name does not count as that
  // archive.
  for (const auto& e : *entries)
    if (!e.isDir()) names.insert(AsciiLower(e.name));

  ValidationResult r;
  r.Dir = dir;
  for (std::string_view required : requiredRetailFiles)
    if (!names.contains(AsciiLower(required))) r.Missing.emplace_back(required);
  r.Valid = r.Missing.empty();
  return r;
}

// Only "~" alone or "~" before a separator is expanded: "~/games" drops two characters and joins
// "games" to the home folder, while "~bob/games" comes back unchanged.
std::string ExpandHome(const std::string& path) {
  const PathStyle style = NativePathStyle();
  const bool tilde =
      path == "~" || (path.size() > 1 && path[0] == '~' && IsPathSeparator(path[1], style));
  if (!tilde) return path;
  const std::string home = HomeDir();
  if (home.empty()) return path;
  return path.size() == 1 ? home : JoinPath({home, std::string_view(path).substr(2)});
}

// Order decides: the launcher's own folder, its parent, the fixed folders, then those from game
// managers. The first valid one is returned, or an empty string if none is.
std::string DetectD2Dir(const std::string& launcherFolder) {
  std::vector<std::string> candidates = {launcherFolder, ParentPath(launcherFolder)};
  for (std::string_view fixed : kFixedGameFolders) candidates.push_back(NativeWindowsFolder(fixed));
  for (std::string& managed : GameManagerFolders(kFixedGameFolders))
    candidates.push_back(std::move(managed));
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    if (ValidateD2Dir(candidate).Valid) return candidate;
  }
  return "";
}

}  // namespace tq
