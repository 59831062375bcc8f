/*
 * Reads, compares and finds launcher versions as dotted whole numbers, and looks up a platform's
 * build. Comparison works on text, part by part, so no number can overflow. Each version is tested
 * for its form before it is split, as the splitting itself accepts any text.
 */
#include "release/launcher_release.h"

#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/strings.h"

namespace tq {
namespace {

// The parts of a version with their leading zeros taken off, so that two parts compare
// by their length first and then digit by digit, however long they are.
std::vector<std::string_view> Parts(std::string_view version) {
  // The parts are views into `version`, whose text must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    // For the last part `dot` is npos, and substr cuts the huge length down to what is left. One
    // digit always stays: 007 becomes 7, 000 becomes 0.
    std::string_view part = version.substr(start, dot - start);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The longer part is the greater only because leading zeros are gone: 10 beats 9.
int ComparePart(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// A digit must stand before each dot and at the end, so "", ".1", "1..2" and "1." fail.
bool ReadsAsVersion(std::string_view version) {
  if (version.empty()) return false;
  bool digitBefore = false;
  for (const char c : version) {
    if (c == '.') {
      if (!digitBefore) return false;
      digitBefore = false;
    } else if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return digitBefore;
}

Status CheckLauncherVersion(std::string_view version) {
  if (ReadsAsVersion(version)) return {};
  return Fail("launcher version \"" + std::string(version) +
                  "\" is no dotted whole numbers (such as 0.2.0); launchers would never take it "
                  "for a newer one",
              ErrorKind::Refused);
}

bool IsNewerVersion(std::string_view offered, std::string_view current) {
  if (!ReadsAsVersion(offered) || !ReadsAsVersion(current)) return false;
  const std::vector<std::string_view> a = Parts(offered);
  const std::vector<std::string_view> b = Parts(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // A missing part counts as 0: 2.0 is not older than 2.0.0, but 2.0.1 is newer than 2.0.
    const std::string_view x = i < a.size() ? a[i] : "0";
    const std::string_view y = i < b.size() ? b[i] : "0";
    if (const int order = ComparePart(x, y); order != 0) return order > 0;
  }
  return false;
}

// Takes the last word of the first line, at most 40 characters: "tqctl 2.0.0" gives 2.0.0.
std::string VersionInAnswer(std::string_view out) {
  std::string_view said = TrimSpace(out.substr(0, out.find('\n')));
  if (const size_t blank = said.rfind(' '); blank != std::string_view::npos)
    said.remove_prefix(blank + 1);
  return std::string(said.substr(0, 40));
}

std::optional<std::string> VersionMarkIn(std::string_view bytes) {
  const std::string_view prefix = kVersionMarkPrefix;
  for (size_t at = bytes.find(prefix); at != std::string_view::npos;
       at = bytes.find(prefix, at + 1)) {
    // The version and its closing zero byte must fit in these 64 bytes.
    const std::string_view rest = bytes.substr(at + prefix.size(), 64);
    const size_t end = rest.find('\0');
    // The reader's own copy of the prefix is followed by no version.
    if (end != std::string_view::npos && ReadsAsVersion(rest.substr(0, end)))
      return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

// The pointer leads into `release` and is good only while its Platforms stay unchanged.
const LauncherBuild* BuildFor(const LauncherRelease& release, std::string_view platform) {
  for (const LauncherBuild& build : release.Platforms)
    if (build.Platform == platform) return &build;
  return nullptr;
}

}  // namespace tq
