#include "release/manifest_rules.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "release/channel.h"

namespace tq {

Result<Manifest> DecodeManifest(const ByteSource& source) {
  Manifest manifest;
  TQ_TRY_WRAP("invalid manifest JSON", DecodeFirstValue(source, &manifest));
  return manifest;
}

Result<Manifest> DecodeManifestText(std::string_view text) {
  bool given = false;
  return DecodeManifest([&]() -> Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return text;
  });
}

Status CheckManifestVersion(const Manifest& manifest) {
  // Without a version there is no release: a null or empty document is no manifest.
  if (TrimSpace(manifest.Version).empty())
    return Fail("invalid manifest: it names no version", ErrorKind::Refused);
  return {};
}

Status CheckReleaseFreshness(const Manifest& manifest, std::chrono::sys_seconds now) {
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
  if (now >= *expires) return Fail("manifest expired at " + manifest.Expires, ErrorKind::Refused);
  return {};
}

Status CheckReleaseSerial(const Manifest& manifest, int64_t acceptedSerial) {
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
