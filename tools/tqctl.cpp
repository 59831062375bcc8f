// tqctl: the launcher's command-line companion for the mod's maintainers, server
// admins and scripts. Standard output carries only the JSON answer of a command;
// progress, notes and errors go to standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "launcher/config.h"
#include "launcher/update_action.h"
#include "platform/fs.h"
#include "platform/terminal.h"
#include "realm/probe.h"
#include "tools/progress_view.h"
#include "tools/release_manifest.h"
#include "tools/tqctl_args.h"

namespace tq::cli {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int Failed(const std::string& what) {
  Err("tqctl: " + EscapeControls(what) + "\n");
  return kExitFailed;
}

int RunManifest(const Invocation& inv) {
  ReleaseInfo info;
  info.baseURL = inv.baseURL;
  info.version = inv.version;
  info.publishedAt = inv.publishedAt;
  info.chunksDir = inv.chunksDir;
  info.chunksBaseURL = inv.chunksBaseURL;
  if (!inv.newsFile.empty()) {
    auto text = fs::ReadFile(inv.newsFile);
    if (!text) return Failed("reading news: " + text.error().message());
    if (auto decoded = DecodeJson(*text, &info.news); !decoded)
      return Failed("news file " + inv.newsFile + ": " + decoded.error().message());
  }
  auto listing = ListReleaseFiles(inv.dir);
  if (!listing) return Failed(listing.error().message());
  for (const std::string& path : listing->skipped)
    Err("tqctl: skipping " + EscapeControls(path) + " (not a regular file)\n");
  auto manifest = BuildReleaseManifest(inv.dir, *listing, info);
  if (!manifest) return Failed(manifest.error().message());
  Out(ToJson(*manifest, JsonStyle::Indented) + "\n");
  return kExitOK;
}

// The settings the launcher would use for this game folder: its mod folder's file.
Config SettingsOf(const std::string& gameDir) {
  const std::string path = JoinPath({ModDir(gameDir), kConfigFileName});
  auto [settings, error] = LoadConfig(path);
  // The launcher starts from the defaults in this case too; a script should hear of it.
  if (error) Err("tqctl: ignoring " + EscapeControls(path + ": " + error->message()) + "\n");
  settings.D2Dir = gameDir;
  return settings;
}

int RunUpdateCommand(const Invocation& inv) {
  const Config settings = SettingsOf(inv.dir);

  ProgressView view(Err, IsTerminal(StdStream::Err));
  CancelContext stop;
  CancelOnStopRequest(stop);
  const ActionResult result =
      RunUpdate(stop, NewUpdateClient(), settings, [&](ProgressEvent e) { view.Show(e); },
                {.manifestURL = inv.manifestURL});
  StopCancelling();
  view.Finish();
  Out(ToJson(result) + "\n");
  return result.OK ? kExitOK : kExitFailed;
}

int RunValidate(const Invocation& inv) {
  const ValidationResult result = ValidateD2Dir(inv.dir);
  Out(ToJson(result) + "\n");
  return result.Valid ? kExitOK : kExitFailed;
}

int RunProbe(const Invocation& inv) {
  const std::string host = inv.host.empty() ? std::string(kDefaultRealmHost) : inv.host;
  const RealmStatus status =
      CheckRealmStatus(host, inv.port, std::chrono::milliseconds(inv.timeoutMs));
  Out(ToJson(status) + "\n");
  return status.Online ? kExitOK : kExitFailed;
}

int Main(int argc, char** argv) {
  UseUtf8StandardStreams();
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  auto inv = ParseArgs(args);
  if (!inv) {
    Err("tqctl: " + EscapeControls(inv.error().message()) + "\n" + std::string(UsageLine()) + "\n");
    return kExitUsage;
  }
  switch (inv->command) {
    case Command::Help: Out(HelpText()); return kExitOK;
    case Command::Version: Out(std::string(kLauncherVersion) + "\n"); return kExitOK;
    case Command::Manifest: return RunManifest(*inv);
    case Command::Update: return RunUpdateCommand(*inv);
    case Command::Validate: return RunValidate(*inv);
    case Command::Probe: return RunProbe(*inv);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace tq::cli

int main(int argc, char** argv) { return tq::cli::Main(argc, argv); }
