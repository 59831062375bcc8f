// Writing the next release of a channel into a site folder (site.h), as `tqctl publish`
// does before it uploads anything: the files the release brings under its version, their
// chunk indexes, compressed forms and patches from the channel's last few releases (a
// file that an earlier release had reuses that release's), the manifest with the next
// serial, the removals since the live release, the mirrors and the launcher carried over
// unless given anew, and an expiry; signed with the team's keys. The manifest and its
// signature file are written last, the signature file first, and that holds the lines of
// the new manifest and of the one it replaces, so that a host that serves the site's
// files as they are written never serves a manifest without its signature beside it.
//
//   SitePublication done = TQ_TRY(PublishToSite({.siteDir = "site", .releaseDir = "rel",
//                                                .version = "1.3.0", ...}));
//   // Upload done.newFiles, then done.published.file + ".sig", then done.published.file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/signature.h"
#include "release/file_forms.h"
#include "release/manifest.h"
#include "release/site.h"

namespace tq {

/// How many earlier releases of a channel the files get patches from, unless told.
inline constexpr int kDefaultPatchReleases = 3;

struct SitePublishRequest {
  std::string siteDir;
  std::string channel;
  /// The release's folder (ListReleaseFiles); empty for a rollback.
  std::string releaseDir = {};
  std::string version = {};
  /// Empty: the day of `now`, YYYY-MM-DD.
  std::string publishedAt = {};
  /// None: the live manifest's news.
  std::optional<std::vector<NewsItem>> news = {};
  /// The address the site is served under; empty: the live manifest's "baseUrl".
  std::string baseURL = {};
  /// None: the live manifest's.
  std::optional<std::vector<std::string>> mirrors = {};
  /// The channels players may choose besides the live one; none: the live manifest's.
  std::optional<std::vector<OfferedChannel>> channels = {};
  /// A new launcher entry, made (BuildLauncherRelease, and checked) from the folder of
  /// launcher builds `launcherDir` with its files' addresses under the site's
  /// launcher/<version>/, where they are copied; none: the live manifest's entry.
  std::optional<LauncherRelease> launcher = {};
  std::string launcherDir = {};
  /// Publishes again, under the next serial, the release that came before the live one's
  /// version was first published, with a news item saying so.
  bool rollback = false;
  std::chrono::sys_seconds now = {};
  std::chrono::seconds expiresIn = {};
  int patchReleases = kDefaultPatchReleases;
  CompressionSettings compression = {};
  std::vector<PrivateKey> keys = {};
  std::function<void(const DescribeProgress&)> progress = {};
};

/// What a player on an earlier release fetches to come to the new one (at most: the
/// chunks of a changed file may cost less than its whole form).
struct PlayerFetch {
  std::string version;  // Empty: a fresh install.
  int64_t bytes = 0;    // The manifest and its signatures included.
  size_t patches = 0;   // Files fetched as a patch.
  size_t whole = 0;     // Files fetched whole.
};

struct SitePublication {
  /// The new manifest (its own signature lines in `signatures`).
  SiteManifest published;
  /// The live manifest it replaces, if any.
  std::optional<Manifest> replaced;
  /// With a rollback: the version taken back.
  std::string withdrawn;
  /// Site-relative, every file that must be on a host before its manifest is switched:
  /// the release's files, forms and patches, the launcher's, and the history's.
  std::vector<std::string> newFiles;
  int64_t newBytes = 0;
  /// The channel's last releases, newest first, then a fresh install.
  std::vector<PlayerFetch> fetches;
  /// Files and removals left out, one line each.
  std::vector<std::string> notes;
};

/// Writes the next release into the site (see above). Refuses a version that the site
/// has published with other content, a rollback with nothing before the live release,
/// and a site or release folder inside the other. The first failure ends it; the site's
/// manifests are then as they were.
[[nodiscard]] Result<SitePublication> PublishToSite(const SitePublishRequest& request);

}  // namespace tq
