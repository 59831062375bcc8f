/*
 * Compares the recorded version, then each listed file's size on disk, with the manifest; either
 * difference yields the line, but only differing files add to the bytes that SizeText words.
 */
#include "launcher/update_notice.h"

#include <cstdio>

#include "platform/fs.h"
#include "release/path_rules.h"
#include "update/mod_state.h"

namespace tq {

std::string SizeText(int64_t bytes) {
  auto rounded = [bytes](int64_t unit) { return std::to_string((bytes + unit / 2) / unit); };
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // Each limit sits where rounding would reach 1000 of the unit: 999'500 would give (999'500 +
  // 500) / 1000 = "1000 KB", so it goes on to "1 MB".
  if (bytes < 999'500) return rounded(1000) + " KB";
  if (bytes < 999'500'000) return rounded(1'000'000) + " MB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

std::string UpdateAnnouncement(const Manifest& manifest, const std::string& modDir) {
  // A state file that does not read says nothing of the version installed.
  const auto installed = LoadModState(modDir);
  bool differs = !installed || installed->Version != manifest.Version;
  int64_t bytes = 0;
  for (const ManifestFile& file : manifest.Files) {
    // A path the update would refuse brings nothing in.
    auto target = SafeTargetPath(modDir, file.Path);
    if (!target) continue;
    auto size = fs::FileSize(*target);
    // Without a listed size, being present is enough. Such a file that is missing still sets
    // differs, but adds 0 bytes.
    if (size && (!file.Size || *size == *file.Size)) continue;
    differs = true;
    bytes += file.Size.value_or(0);
  }
  if (!differs) return "";
  std::string line = "Update available: v" + manifest.Version;
  if (bytes > 0) line += " (" + SizeText(bytes) + ")";
  return line;
}

}  // namespace tq
