#include "launcher/update_action.h"

#include <string>

#include "base/build_config.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "update/manifest.h"
#include "update/mod_state.h"
#include "update/signed_manifest.h"
#include "update/sync.h"

namespace tq {

ActionResult Failure(std::string error) {
  ActionResult r;
  r.Error = std::move(error);
  return r;
}

namespace {

// Fetches a signed manifest for the mod folder `modDir` and records its serial there
// before anything else happens, so that a run that fails later still keeps older
// releases out.
Result<Manifest> FetchTrustedManifest(const CancelContext& ctx,
                                      const std::shared_ptr<HttpClient>& client,
                                      const std::string& url, const std::string& modDir,
                                      const std::vector<PublicKey>& keys, ModState& state) {
  auto loaded = LoadModState(modDir);
  if (!loaded) return Fail(loaded.error());
  state = std::move(*loaded);
  const ReleaseTrust trust{
      .keys = keys, .installedSerial = state.Serial, .now = std::chrono::system_clock::now()};
  auto manifest = FetchSignedManifest(ctx, client, url, trust);
  if (!manifest) return Fail(manifest.error());
  if (manifest->Serial > state.Serial) {
    state.Serial = manifest->Serial;
    if (auto saved = SaveModState(modDir, state); !saved)
      return Wrap("recording the release's serial", saved.error());
  }
  return manifest;
}

}  // namespace

std::shared_ptr<HttpClient> NewUpdateClient() {
  return NewHttpClient({.timeout = kUpdateRequestLimit, .caFile = ""});
}

Result<std::vector<PublicKey>> BuiltInReleaseKeys() {
  auto keys = ParseReleaseKeys(kReleasePublicKeys);
  if (!keys) return Wrap("built-in release keys", keys.error());
  return keys;
}

Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      auto key = ParsePublicKey(text.substr(at, end - at));
      if (!key) return Wrap("key " + std::to_string(keys.size() + 1), key.error());
      keys.push_back(*key);
    }
    at = end + 1;
  }
  return keys;
}

ActionResult RunUpdate(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                       const Config& settings, const ProgressSink& onProgress,
                       const UpdateOptions& options) {
  if (!ValidateD2Dir(settings.D2Dir).Valid)
    return Failure("Select a valid Diablo II: LoD (1.14d) folder first.");
  std::vector<PublicKey> keys;
  if (options.releaseKeys) {
    keys = *options.releaseKeys;
  } else if (auto builtIn = BuiltInReleaseKeys(); builtIn) {
    keys = std::move(*builtIn);
  } else {
    return Failure(builtIn.error().message());
  }

  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  const std::string modDir = ModDir(settings.D2Dir);
  const std::string url = options.manifestURL ? std::string(TrimSpace(*options.manifestURL))
                                              : ActiveManifestURL(settings);
  // The same checks whichever address was chosen.
  ModState state;
  auto manifest = keys.empty() ? FetchManifest(ctx, client, url)
                               : FetchTrustedManifest(ctx, client, url, modDir, keys, state);
  if (!manifest) return Failure(manifest.error().message());

  auto summary = SyncFiles(ctx, client, modDir, &*manifest, onProgress);
  ActionResult r;
  r.Version = manifest->Version;
  r.News = manifest->News;
  if (!summary) {
    r.Error = summary.error().message();
    return r;
  }
  if (!keys.empty()) {
    state.Version = manifest->Version;
    state.News = manifest->News;
    if (auto saved = SaveModState(modDir, state); !saved) {
      r.Error = "recording the installed release: " + saved.error().message();
      return r;
    }
  }
  r.OK = true;
  r.Message = summary->Updated.empty() ? "Up to date (v" + summary->Version + ")."
                                       : "Updated " + std::to_string(summary->Updated.size()) +
                                             " file(s) to v" + summary->Version + ".";
  return r;
}

}  // namespace tq
