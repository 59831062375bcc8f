#include "tools/renew.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "release/channel.h"
#include "release/manifest.h"

namespace tq::cli {
namespace {

// The document without the members a renewal changes; nothing when it does not parse.
std::optional<nlohmann::json> WithoutRenewedMembers(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  for (const char* key : {"serial", "expires", "channel"}) doc.erase(key);
  return doc;
}

// The first member of `before` that `after` does not hold the same, or "" when none.
// (What `after` holds besides can only be an empty default the writer adds.)
std::string FirstChange(const nlohmann::json& before, const nlohmann::json& after) {
  for (const auto& [key, value] : before.items()) {
    const auto found = after.find(key);
    if (found == after.end() || *found != value) return key;
  }
  return "";
}

}  // namespace

Result<std::string> RenewManifest(std::string_view text, int64_t serial, std::string_view expires) {
  Manifest manifest;
  TQ_TRY(DecodeJson(text, &manifest));
  if (manifest.Version.empty()) return Fail("no release manifest (it has no version)");
  if (serial <= manifest.Serial)
    return Fail("--serial " + std::to_string(serial) + " is not above the manifest's serial " +
                    std::to_string(manifest.Serial) +
                    "; launchers that accepted it would refuse the renewed release",
                ErrorKind::Refused);
  manifest.Serial = serial;
  manifest.Expires = expires;
  manifest.Channel = ChannelOf(manifest);
  std::string renewed = ToJson(manifest, JsonStyle::Lines) + "\n";

  const auto before = WithoutRenewedMembers(text);
  const auto after = WithoutRenewedMembers(renewed);
  if (!before || !after)
    return Fail(
        "cannot tell whether the renewed manifest holds all of this one (its JSON is "
        "not strictly valid)",
        ErrorKind::Refused);
  if (const std::string changed = FirstChange(*before, *after); !changed.empty())
    return Fail("renewing would change its " + Quote(changed) +
                    " (it holds what this tqctl does not write back as it is; renew it with "
                    "the newest tqctl, or publish the release again)",
                ErrorKind::Refused);
  return renewed;
}

}  // namespace tq::cli
