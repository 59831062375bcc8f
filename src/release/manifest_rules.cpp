/*
 * Turns manifest text into records and decides whether a decoded manifest may be taken. The checks
 * keep no state: each gets the manifest and what to hold it against (the time, the accepted
 * serial, the channel) from its caller, and returns success or the reason for refusal.
 * CheckReleaseSerial only compares, so a serial of 0 or below is ruled out by
 * CheckReleaseFreshness, and a signed manifest needs both.
 */
#include "release/manifest_rules.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "release/channel.h"

namespace tq {

Result<Manifest> DecodeManifestText(std::string_view text) {
  Manifest manifest;
  TQ_TRY_WRAP("invalid manifest JSON",
              DecodeFirstValueSplit(text, &manifest, "files", manifest.Files));
  return manifest;
}

Status CheckManifestVersion(const Manifest& manifest) {
  // Without a version there is no release: a null or empty document is no manifest.
  if (TrimSpace(manifest.Version).empty())
    return Fail("invalid manifest: it names no version", ErrorKind::Refused);
  TQ_TRY_WRAP("invalid manifest", CheckNewsSize(manifest.News));
  return {};
}

Status CheckNewsSize(const std::vector<NewsItem>& news) {
  // Within a manifest of at most 2 MiB, as all of them once were, news never took more;
  // the state file keeps the news of the release installed last.
  if (news.empty()) return {};
  // Measured as indented JSON, so indentation, keys and escapes count towards the limit along with
  // the texts.
  const size_t size = ToJson(news, JsonStyle::Indented).size();
  if (size <= kNewsLimit) return {};
  return Fail("its news take " + std::to_string(size) + " bytes, more than the " +
                  std::to_string(kNewsLimit) + " a launcher keeps",
              ErrorKind::Refused);
}

Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now) {
  // 0 is the field's default, so it reads as a missing serial; a negative one is quoted in its own
  // message.
  if (manifest.Serial == 0) return Fail("signed manifest has no serial", ErrorKind::Refused);
  if (manifest.Serial < 0)
    return Fail("signed manifest serial " + std::to_string(manifest.Serial) + " is below 1",
                ErrorKind::Refused);
  if (manifest.Expires.empty())
    return Fail("signed manifest has no expiry time", ErrorKind::Refused);
  const auto expires = ParseUtcTime(manifest.Expires);
  if (!expires)
    return Fail("signed manifest expiry time " + Quote(manifest.Expires) +
                    " is not of the form YYYY-MM-DDTHH:MM:SSZ",
                ErrorKind::Refused);
  // The expiry second itself is too late: for an expiry of 12:00:00, 11:59:59 passes and 12:00:00
  // is refused.
  if (now >= *expires) return Fail("manifest expired at " + manifest.Expires, ErrorKind::Refused);
  return {};
}

Status CheckReleaseSerial(const Manifest& manifest, int64_t acceptedSerial) {
  // With 5 accepted before, 4 is refused and 5 passes, so the same release can be taken again.
  if (manifest.Serial < acceptedSerial)
    return Fail("manifest serial " + std::to_string(manifest.Serial) +
                    " is older than the installed serial " + std::to_string(acceptedSerial),
                ErrorKind::Refused);
  return {};
}

Status CheckReleaseChannel(const Manifest& manifest, std::string_view channel) {
  if (ChannelOf(manifest) == channel) return {};
  return Fail("manifest is for the " + Quote(ChannelOf(manifest)) +
                  " channel, and this launcher follows the " + Quote(channel) + " channel",
              ErrorKind::Refused);
}

}  // namespace tq
