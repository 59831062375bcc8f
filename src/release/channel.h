// Release channels: a signed manifest names the channel it is meant for (the players'
// "live" one, or one of the team's own, such as "staging"), and a launcher takes only
// the releases of its own channel, so that a release signed for testing can never be
// served to players.
//
//   if (ChannelOf(manifest) != launcherChannel) ...  // Refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace tq {

/// The channel of the players, and of every manifest that names none.
inline constexpr std::string_view kLiveChannel = "live";

/// The channel `manifest` is meant for.
inline std::string_view ChannelOf(const Manifest& manifest) {
  return manifest.Channel.empty() ? kLiveChannel : std::string_view(manifest.Channel);
}

/// A channel's name is 1 to 32 lower-case letters, digits, "-", "_" and "." and
/// starts with a letter or a digit, so that it reads the same in a manifest, a
/// settings file and on every command line.
[[nodiscard]] Status CheckChannelName(std::string_view name);

/// The most characters a channel's title has: it fits the window's picker.
inline constexpr size_t kLongestChannelTitle = 48;

/// Refuses a channel a release may not offer: a name that is no channel name or is the
/// live channel's (always offered, at the launcher's own addresses), a title that is
/// empty, longer than kLongestChannelTitle characters or holds a control character, or
/// a manifest address that is no whole http(s) address with a host.
[[nodiscard]] Status CheckOfferedChannel(const OfferedChannel& offer);

/// The offers of `manifest` that CheckOfferedChannel lets through, each name once (the
/// first), with the reasons for the others.
struct ChannelOffers {
  std::vector<OfferedChannel> offered;
  std::vector<std::string> refused;
};
ChannelOffers ValidChannelOffers(const Manifest& manifest);

}  // namespace tq
