#include "launcher/update_request.h"

#include "base/build_config.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "platform/env.h"
#include "release/channel.h"

namespace tq {
namespace {

std::vector<std::string> ManifestURLsFor(const Config& settings, const UpdateOptions& options) {
  std::vector<std::string> urls;
  for (const std::string& given : options.manifestURLs) urls.emplace_back(TrimSpace(given));
  if (!urls.empty()) return urls;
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
  const int64_t n = settings.ParallelDownloads;
  return n >= 1 && n <= kMostParallelDownloads ? static_cast<int>(n) : kDefaultParallelDownloads;
}

}  // namespace

Result<UpdateRequest> UpdateRequestFor(const Config& settings, const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return Fail("Select a valid Diablo II: LoD (1.14d) folder first.");
  std::vector<PublicKey> keys =
      options.releaseKeys ? *options.releaseKeys : TQ_TRY(BuiltInReleaseKeys());
  const Signing signing = keys.empty() ? Signing::Unsigned : Signing::Signed;
  return UpdateRequest{.modDir = ModDir(settings.D2Dir),
                       .manifest = {.urls = ManifestURLsFor(settings, options),
                                    .signing = signing,
                                    .releaseKeys = std::move(keys),
                                    .channel = ChannelFor(settings, options)},
                       .parallel = ParallelFor(settings, options),
                       .launcherProgram = options.launcherProgram,
                       .launcherSettle = options.launcherSettle};
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  for (std::string_view address : SplitAtBlanks(text)) addresses.emplace_back(address);
  if (addresses.empty()) addresses.emplace_back(text);
  return addresses;
}

}  // namespace tq
