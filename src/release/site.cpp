/*
 * Reads a site folder back into manifests and history entries, and translates between public
 * addresses, site-relative paths and file names. Live and history manifests load through the same
 * helper, which leaves the signatures to its caller because the two kinds find them in different
 * places. A history file's name carries its serial and version, so listing a channel's history
 * opens none of its manifests. Nothing here writes to the site or keeps state between calls, so
 * each call sees the folder as it is at that moment.
 */
#include "release/site.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "release/channel.h"
#include "release/path_rules.h"
#include "release/publisher.h"

namespace tq {
namespace {

// A bound against an endless file, far above what any launcher reads.
constexpr int64_t kSiteManifestLimit = int64_t{256} << 20;
constexpr int64_t kSignatureFileLimit = 64 * 1024;
constexpr std::string_view kManifestPrefix = "manifest-";
constexpr std::string_view kJson = ".json";
constexpr std::string_view kSig = ".sig";

// Takes digits of either case; -1 marks a character that is no hexadecimal digit, which the caller
// must test before combining two of them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b" into "a b": 2 and 0 give 2 * 16 + 0 = 32, a blank. A "+" stays as it is, and a
// malformed escape makes the whole text unreadable rather than being copied through.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must still be in the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
    // of 3, so nothing is returned.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A manifest without a signature file is not an error and gives an empty string; a file that
// exists but cannot be read is one.
Result<std::string> ReadSignatures(const std::string& file) {
  if (!fs::Exists(file)) return std::string();
  return fs::ReadFile(file, kSignatureFileLimit);
}

// Keeps the text beside the decoded manifest because signatures cover the exact bytes, which
// encoding the manifest again might not reproduce. The signatures stay empty here.
Result<SiteManifest> ReadSiteManifest(const std::string& siteDir, const std::string& name) {
  SiteManifest m{.file = name, .text = {}, .signatures = {}, .manifest = {}};
  const std::string path = JoinPath({siteDir, name});
  m.text = TQ_TRY(fs::ReadFile(path, kSiteManifestLimit));
  TQ_TRY_WRAP("manifest " + path, DecodeJson(m.text, &m.manifest));
  if (m.manifest.Version.empty())
    return Fail("manifest " + path + ": no release manifest (it has no version)",
                ErrorKind::Refused);
  return m;
}

}  // namespace

std::string SiteManifestName(std::string_view channel) {
  if (channel == kLiveChannel) return "manifest.json";
  return std::string(kManifestPrefix) + std::string(channel) + std::string(kJson);
}

Status CheckSiteVersion(std::string_view version) {
  const std::string text(version);
  // A version becomes a single path segment, so one like "1/2", which would make two nested
  // folders, is turned away before the rules for file names are asked.
  if (version == "." || version == ".." || version.find('/') != std::string_view::npos ||
      version.find('\\') != std::string_view::npos)
    return Fail("version " + Quote(version) + " cannot name a folder of the site",
                ErrorKind::Refused);
  // The rules of a release file's name, on the players' platform and any host's.
  TQ_TRY_WRAP("version " + Quote(version) + " cannot name a folder of the site",
              SafeTargetPath("C:\\site", text, PathStyle::Windows));
  return {};
}

std::optional<std::string> SitePathOf(std::string_view url, std::string_view baseURL) {
  // When the base is empty or all slashes, find_last_not_of gives npos and adding 1 wraps to 0, so
  // the base becomes empty and is refused below.
  const std::string_view base = baseURL.substr(0, baseURL.find_last_not_of('/') + 1);
  if (base.empty() || !url.starts_with(base) || url.size() <= base.size() + 1 ||
      url[base.size()] != '/')
    return std::nullopt;
  std::string path;
  for (std::string_view rest = url.substr(base.size() + 1);;) {
    const size_t slash = rest.find('/');
    const auto segment = PercentDecoded(rest.substr(0, slash));
    // The address is split first and each segment is judged after decoding, so "%2e%2e" is caught
    // as ".." and "%2F" cannot bring in a separator. Doubled and trailing slashes give an empty
    // segment and fail too.
    if (!segment || segment->empty() || *segment == "." || *segment == ".." ||
        segment->find_first_of("/\\") != std::string::npos)
      return std::nullopt;
    path += (path.empty() ? "" : "/") + *segment;
    if (slash == std::string_view::npos) return path;
    rest.remove_prefix(slash + 1);
  }
}

// Serial 12 of version "1.2" on channel "beta" gives "history/beta/12-1.2.json". ReadHistory takes
// such names apart again, so the two must change together.
std::string HistoryFileName(std::string_view channel, int64_t serial, std::string_view version) {
  return std::string(kSiteHistoryFolder) + "/" + std::string(channel) + "/" +
         std::to_string(serial) + "-" + PercentEncodeSegment(version) + std::string(kJson);
}

Result<std::optional<SiteManifest>> ReadLiveManifest(const std::string& siteDir,
                                                     std::string_view channel) {
  const std::string name = SiteManifestName(channel);
  if (!fs::Exists(JoinPath({siteDir, name}))) return std::optional<SiteManifest>();
  SiteManifest live = TQ_TRY(ReadSiteManifest(siteDir, name));
  // Its own lines, when a publish kept them: the signature file beside it may hold the
  // lines of the manifest before it too.
  const std::string own =
      JoinPath({siteDir, HistoryFileName(channel, live.manifest.Serial, live.manifest.Version)});
  // The choice hangs on whether the history's manifest exists, not on its ".sig": if that copy has
  // no signature file, the signatures come back empty.
  live.signatures = TQ_TRY(
      ReadSignatures((fs::Exists(own) ? own : JoinPath({siteDir, name})) + std::string(kSig)));
  return std::optional<SiteManifest>(std::move(live));
}

Result<std::vector<SiteManifest>> ReadLiveManifests(const std::string& siteDir) {
  std::vector<SiteManifest> live;
  // A site folder that does not exist yet counts as one without channels, while a single manifest
  // that cannot be read fails the whole call.
  if (!fs::IsDir(siteDir)) return live;
  for (const fs::DirEntry& e : TQ_TRY(fs::ReadDir(siteDir))) {
    if (e.kind != fs::EntryKind::File || !e.name.ends_with(kJson)) continue;
    std::string channel;
    if (e.name == SiteManifestName(kLiveChannel)) {
      channel = kLiveChannel;
    } else if (e.name.starts_with(kManifestPrefix)) {
      // "manifest-beta.json" has 18 characters, and 18 - 9 - 5 leaves the 4 of "beta". The prefix
      // ends in "-" and the suffix starts with ".", so they cannot overlap and the length cannot
      // go below zero.
      channel = e.name.substr(kManifestPrefix.size(),
                              e.name.size() - kManifestPrefix.size() - kJson.size());
    }
    if (channel.empty() || !CheckChannelName(channel)) continue;
    if (auto m = TQ_TRY(ReadLiveManifest(siteDir, channel))) live.push_back(std::move(*m));
  }
  return live;
}

Result<std::vector<HistoryEntry>> ReadHistory(const std::string& siteDir,
                                              std::string_view channel) {
  std::vector<HistoryEntry> history;
  const std::string folder =
      JoinPath({siteDir, std::string(kSiteHistoryFolder), std::string(channel)});
  if (!fs::IsDir(folder)) return history;
  for (const fs::DirEntry& e : TQ_TRY(fs::ReadDir(folder))) {
    if (e.kind != fs::EntryKind::File || !e.name.ends_with(kJson)) continue;
    const std::string_view name = std::string_view(e.name).substr(0, e.name.size() - kJson.size());
    // The first dash ends the serial, so a version may hold dashes of its own: "12-1.0-rc" is
    // serial 12 of "1.0-rc".
    const size_t dash = name.find('-');
    HistoryEntry entry;
    const auto [end, ec] =
        std::from_chars(name.data(), name.data() + std::min(dash, name.size()), entry.serial);
    const auto version =
        dash == std::string_view::npos ? std::nullopt : PercentDecoded(name.substr(dash + 1));
    // The serial must fill everything before the dash and be at least 1: in "12a-1.0" the number
    // ends at the "a", so the file is passed over.
    if (ec != std::errc() || end != name.data() + dash || entry.serial < 1 || !version) continue;
    entry.version = *version;
    entry.file = HistoryFileName(channel, entry.serial, entry.version);
    history.push_back(std::move(entry));
  }
  // Callers rely on this order: the publisher takes front() as the highest serial and walks on
  // from there to older releases.
  std::sort(history.begin(), history.end(),
            [](const HistoryEntry& a, const HistoryEntry& b) { return a.serial > b.serial; });
  return history;
}

// Looks through every channel's folder and compares decoded versions from file names alone. A live
// manifest that has no history entry does not count.
Result<bool> VersionPublished(const std::string& siteDir, std::string_view version) {
  const std::string folder = JoinPath({siteDir, std::string(kSiteHistoryFolder)});
  if (!fs::IsDir(folder)) return false;
  for (const fs::DirEntry& e : TQ_TRY(fs::ReadDir(folder))) {
    if (e.kind != fs::EntryKind::Dir) continue;
    for (const HistoryEntry& entry : TQ_TRY(ReadHistory(siteDir, e.name)))
      if (entry.version == version) return true;
  }
  return false;
}

Result<SiteManifest> ReadHistoryManifest(const std::string& siteDir, const HistoryEntry& entry) {
  SiteManifest m = TQ_TRY(ReadSiteManifest(siteDir, entry.file));
  m.signatures = TQ_TRY(ReadSignatures(JoinPath({siteDir, entry.file}) + std::string(kSig)));
  return m;
}

}  // namespace tq
