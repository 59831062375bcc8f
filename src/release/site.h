// A mod team's site folder: the tree that its hosts serve, as `tqctl publish` keeps it.
//
//   manifest.json, manifest.json.sig        the live channel's manifest and its signatures
//   manifest-<channel>.json, .sig           another channel's
//   files/<version>/<path>                  the files a release brought, under its version
//   forms/<version>/<path>.chunks           their chunk indexes, compressed forms
//                  <path>.frames, .zst      (compressed_forms.h) and patches
//                  <path>.<digest>.patch
//   packs/<digest>.pack, <digest>.packs     the small files of releases in packs, and
//                                           their indexes (pack_index.h), each named
//                                           after its bytes, for every release alike
//   launcher/<version>/<platform>/<path>    a launcher's builds
//   history/<channel>/<serial>-<version>.json, .sig
//                                           every manifest published, with its own
//                                           signatures (the version percent-encoded)
//
// A file under a version is written by the publish that first ships it and never again,
// since a player may be fetching it; a later release that has the same content lists it
// where it lies. Only the manifests and their signatures are replaced. Every address in
// a manifest is the site's public address (its "baseUrl"), "/", and the file's path in
// the site, each segment percent-encoded; a manifest made by hand may lie elsewhere, and
// is read as far as its addresses lie under the site's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace tq {

inline constexpr std::string_view kSiteFilesFolder = "files";
inline constexpr std::string_view kSiteFormsFolder = "forms";
inline constexpr std::string_view kSiteLauncherFolder = "launcher";
inline constexpr std::string_view kSitePacksFolder = "packs";
inline constexpr std::string_view kSiteHistoryFolder = "history";

/// The site-relative name of `channel`'s manifest: "manifest.json" for the live one,
/// "manifest-<channel>.json" for another.
std::string SiteManifestName(std::string_view channel);

/// A version as it names a folder of the site: one name that every disk holds the same,
/// none of "." and "..". An error says why `version` is none.
[[nodiscard]] Status CheckSiteVersion(std::string_view version);

/// The site-relative file that `url` names when it lies under `baseURL` (percent-encoded
/// segments decoded, "/"-separated), or nothing when it lies elsewhere or would leave the
/// site.
std::optional<std::string> SitePathOf(std::string_view url, std::string_view baseURL);

/// A manifest as the site holds it: the exact bytes that were signed, and the
/// signatures made for them when it was published.
struct SiteManifest {
  std::string file;  // Site-relative.
  std::string text;
  std::string signatures;  // Its own lines; for a manifest published by hand, its .sig.
  Manifest manifest;
};

/// One manifest of a channel's history: its serial and version, from its file's name.
struct HistoryEntry {
  int64_t serial = 0;
  std::string version;
  std::string file;  // Site-relative.
};

/// The site-relative file of the manifest of `serial` and `version` in `channel`'s history.
std::string HistoryFileName(std::string_view channel, int64_t serial, std::string_view version);

/// `channel`'s live manifest in the site, with its signature file, or nothing when the
/// site has none.
[[nodiscard]] Result<std::optional<SiteManifest>> ReadLiveManifest(const std::string& siteDir,
                                                                   std::string_view channel);

/// The live manifests of every channel the site holds.
[[nodiscard]] Result<std::vector<SiteManifest>> ReadLiveManifests(const std::string& siteDir);

/// `channel`'s history, newest (highest serial) first; files of other names are ignored.
[[nodiscard]] Result<std::vector<HistoryEntry>> ReadHistory(const std::string& siteDir,
                                                            std::string_view channel);

/// Whether any channel's history holds a manifest of `version`.
[[nodiscard]] Result<bool> VersionPublished(const std::string& siteDir, std::string_view version);

/// The manifest of one history entry, with its own signatures.
[[nodiscard]] Result<SiteManifest> ReadHistoryManifest(const std::string& siteDir,
                                                       const HistoryEntry& entry);

}  // namespace tq
