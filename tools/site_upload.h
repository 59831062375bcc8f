// Putting a release that `tqctl publish` wrote into a site folder (release/site.h) on a
// host, with rclone run as a program, in the order that keeps every launcher reading the
// host whole: first the new files, which no manifest of the host lists yet; then the
// signature file, which holds the lines of the new manifest and of the one the host
// serves; a pause (kSwitchSettle), since a launcher asks for the manifest and its
// signature file together and the two requests may reach the host a moment apart; then
// the manifest. Each of the two is uploaded under a temporary name beside its place and
// moved over the old one, so that the host never serves a part of one.
//
//   const SiteUpload upload{.siteDir = "site", .manifestName = "manifest.json",
//                           .newFiles = publication.newFiles};
//   TQ_TRY(UploadNewFiles(rclone, upload, "r2:tarnquill/releases"));
//   TQ_TRY(SwitchSignatureFile(rclone, upload, "r2:tarnquill/releases"));
//   std::this_thread::sleep_for(kSwitchSettle);
//   TQ_TRY(SwitchManifest(rclone, upload, "r2:tarnquill/releases"));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tq::cli {

/// Between a host's new signature file and its new manifest: far longer than the two
/// requests of one launcher's look can lie apart.
inline constexpr std::chrono::seconds kSwitchSettle{2};

struct SiteUpload {
  std::string siteDir;
  std::string manifestName;  // Site-relative: the channel's manifest.
  /// Site-relative, "/"-separated; none: every file of the site but its manifests and
  /// their signature files, whatever the host lacks or holds otherwise.
  std::optional<std::vector<std::string>> newFiles;
};

/// rclone's `remote` ("REMOTE:PATH") with the site-relative `name` after it.
std::string RemotePath(std::string_view remote, std::string_view name);

/// The new files of `upload` onto `remote` with `rclone` (its path); an error names the
/// step and rclone's exit status (what rclone said went to standard error).
[[nodiscard]] Status UploadNewFiles(const std::string& rclone, const SiteUpload& upload,
                                    const std::string& remote);

/// The channel's signature file onto `remote`.
[[nodiscard]] Status SwitchSignatureFile(const std::string& rclone, const SiteUpload& upload,
                                         const std::string& remote);
/// The channel's manifest onto `remote`, once its signature file is there.
[[nodiscard]] Status SwitchManifest(const std::string& rclone, const SiteUpload& upload,
                                    const std::string& remote);

/// What to upload by hand, and in which order, one step a line.
std::string UploadOrder(const SiteUpload& upload);

}  // namespace tq::cli
