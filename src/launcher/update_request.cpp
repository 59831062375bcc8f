/*
 * Turns the settings and a caller's options into the UpdateRequest for one run. Each helper
 * settles one choice, looking at the option first and then at the settings or a default. The
 * channel is chosen before the addresses, because an offered channel brings its own address.
 */
#include "launcher/update_request.h"

#include <algorithm>

#include "base/build_config.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "platform/env.h"
#include "release/channel.h"
#include "update/mod_state.h"

namespace tq {
namespace {

// A list given in the options wins even when it is empty. State that does not load counts as no
// offers, so the address search goes on.
std::vector<OfferedChannel> OffersFor(const Config& settings, const UpdateOptions& options) {
  if (options.offeredChannels) return *options.offeredChannels;
  auto state = LoadModState(ModDir(settings.D2Dir));
  return state ? state->OfferedChannels : std::vector<OfferedChannel>{};
}

// The first source that yields an address ends the search; the sources are not combined.
std::vector<std::string> ManifestURLsFor(const Config& settings, const UpdateOptions& options,
                                         std::string_view channel) {
  std::vector<std::string> urls;
  for (const std::string& given : options.manifestURLs) urls.emplace_back(TrimSpace(given));
  if (!urls.empty()) return urls;
  // A channel chosen among those a signed release offers is where that release says;
  // the other addresses below are the live channel's.
  if (channel != kLiveChannel)
    for (const OfferedChannel& offer : OffersFor(settings, options))
      if (offer.Name == channel) return {offer.ManifestURL};
  // A variable that is set but blank falls through to the settings.
  if (auto env = GetEnv(std::string(kManifestURLVariable))) {
    if (auto v = TrimSpace(*env); !v.empty()) return {std::string(v)};
  }
  if (auto v = TrimSpace(settings.ManifestURL); !v.empty()) return {std::string(v)};
  return SplitAddresses(kDefaultManifestURL);
}

std::string ChannelFor(const Config& settings, const UpdateOptions& options) {
  if (options.channel) return std::string(TrimSpace(*options.channel));
  if (auto v = TrimSpace(settings.Channel); !v.empty()) return std::string(v);
  return std::string(kLiveChannel);
}

int ParallelFor(const Config& settings, const UpdateOptions& options) {
  if (options.parallel) return *options.parallel;
  // Out-of-range numbers are not clamped: 0 or one above the maximum gives the default. The
  // comparison is made on the 64-bit value, before the cast could cut it short.
  const int64_t n = settings.ParallelDownloads;
  return n >= 1 && n <= kMostParallelDownloads ? static_cast<int>(n) : kDefaultParallelDownloads;
}

int64_t BytesPerSecondFor(const Config& settings, const UpdateOptions& options) {
  // An option of 0 still wins over the settings, so a caller can lift their limit.
  const int64_t kBps = options.maxDownloadKBps.value_or(settings.MaxDownloadKBps);
  // Far beyond any link; what lies above it cannot be multiplied without overflowing.
  constexpr int64_t kMost = int64_t{1} << 40;
  // 500 gives 500,000 bytes a second, and -1 gives 0, meaning no limit.
  return kBps <= 0 ? 0 : std::min(kBps, kMost) * 1000;
}

}  // namespace

Result<UpdateRequest> UpdateRequestFor(const Config& settings, const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return Fail("Select a valid Diablo II: LoD (1.14d) folder first.");
  // A key list that is given but empty does not fall back to the built-in keys; it makes the run
  // unsigned.
  std::vector<PublicKey> keys =
      options.releaseKeys ? *options.releaseKeys : TQ_TRY(BuiltInReleaseKeys());
  // Must be read before `keys` is moved into the request below.
  const Signing signing = keys.empty() ? Signing::Unsigned : Signing::Signed;
  std::string channel = ChannelFor(settings, options);
  std::vector<std::string> urls = ManifestURLsFor(settings, options, channel);
  return UpdateRequest{.modDir = ModDir(settings.D2Dir),
                       .manifest = {.urls = std::move(urls),
                                    .signing = signing,
                                    .releaseKeys = std::move(keys),
                                    .channel = std::move(channel)},
                       .parallel = ParallelFor(settings, options),
                       .launcherProgram = options.launcherProgram,
                       .launcherSettle = options.launcherSettle,
                       .maxDownloadBytesPerSecond = BytesPerSecondFor(settings, options),
                       .repair = options.repair};
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  for (std::string_view address : SplitAtBlanks(text)) addresses.emplace_back(address);
  // Keeps the list from ever being empty: blank text comes back as its one entry.
  if (addresses.empty()) addresses.emplace_back(text);
  return addresses;
}

}  // namespace tq
