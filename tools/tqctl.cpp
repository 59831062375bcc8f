// tqctl: the launcher's command-line companion for the mod's maintainers, server
// admins and scripts. Standard output carries only the answer of a command (JSON, or
// the one line of a key or a signature); progress, notes and errors go to standard error.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "launcher/config.h"
#include "launcher/update_action.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/signature.h"
#include "platform/terminal.h"
#include "realm/probe.h"
#include "release/publisher.h"
#include "tools/news_file.h"
#include "tools/progress_view.h"
#include "tools/tqctl_args.h"

namespace tq::cli {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // What shells report for a program ended by Ctrl-C.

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

// The manifest being written, wherever it lies: a file in the release folder must not
// list itself (at 0 bytes, so that every player's update would fail on its digest).
std::vector<fs::FileId> OutputFiles(const Invocation& inv) {
  std::vector<fs::FileId> ids;
  if (inv.outputFile.empty()) {
    if (auto out = StandardOutputFile()) ids.push_back(*out);
  } else if (auto id = fs::IdentityOf(inv.outputFile)) {
    ids.push_back(*id);
  }
  return ids;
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
    auto news = ParseNewsFile(*text);
    if (!news) return Failed("news file " + inv.newsFile + ": " + news.error().message());
    info.news = std::move(*news);
  }
  std::optional<Manifest> previous;
  if (!inv.previousManifest.empty()) {
    auto text = fs::ReadFile(inv.previousManifest);
    if (!text) return Failed("reading the previous manifest: " + text.error().message());
    if (auto decoded = DecodeJson(*text, &previous.emplace()); !decoded)
      return Failed("previous manifest " + inv.previousManifest + ": " + decoded.error().message());
    // Any JSON object reads as a manifest; one without a version is surely another file.
    if (previous->Version.empty())
      return Failed("previous manifest " + inv.previousManifest +
                    ": no release manifest (it has no version)");
  }

  const std::vector<fs::FileId> output = OutputFiles(inv);
  auto listing = ListReleaseFiles(inv.dir, output);
  if (!listing) return Failed(listing.error().message());
  for (const std::string& path : listing->skipped)
    Err("tqctl: skipping " + EscapeControls(path) + " (not a regular file)\n");
  for (const std::string& path : listing->clutter)
    Err("tqctl: leaving out " + EscapeControls(path) + " (left behind by a file manager)\n");
  for (const std::string& path : listing->ownOutput)
    Err("tqctl: leaving out " + EscapeControls(path) + " (the manifest being written)\n");
  auto manifest = BuildReleaseManifest(inv.dir, *listing, info);
  if (!manifest) return Failed(manifest.error().message());
  manifest->Serial = inv.serial;
  manifest->Expires = inv.expires;
  if (auto expires = ParseUtcTime(inv.expires);
      expires && *expires <= std::chrono::system_clock::now())
    Err("tqctl: note: the manifest has expired already (--expires " + inv.expires + ")\n");
  if (previous) manifest->Removed = RetiredFiles(*previous, *manifest);

  const std::string text = ToJson(*manifest, JsonStyle::Indented) + "\n";
  if (inv.outputFile.empty()) {
    Out(text);
  } else if (auto written = fs::WriteFileAtomically(inv.outputFile, text, 0644,
                                                    fs::FailedWrite::RemoveTemporary);
             !written) {
    return Failed("writing the manifest: " + written.error().message());
  }
  int64_t total = 0;
  for (const ManifestFile& f : manifest->Files) total += f.Size;
  std::string summary = "tqctl: " + std::to_string(manifest->Files.size()) + " file(s), " +
                        FormatSize(total) + ", version " + manifest->Version;
  if (previous) summary += ", " + std::to_string(manifest->Removed.size()) + " removed";
  Err(summary + "\n");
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
  StartSupportLog("tqctl");
  LogEvent("update " + inv.dir);
  const Config settings = SettingsOf(inv.dir);
  std::optional<std::vector<PublicKey>> keys;
  if (!inv.publicKeys.empty()) {
    keys.emplace();
    // The arguments were checked when they were read.
    for (const std::string& text : inv.publicKeys) keys->push_back(ParsePublicKey(text).value());
  }

  ProgressView view(
      Err, IsTerminal(StdStream::Err), [] { return ProgressView::Clock::now(); },
      [] { return TerminalColumns(StdStream::Err); });
  CancelContext stop;
  CancelOnStopRequest(stop);
  const ActionResult result =
      RunUpdate(stop, NewUpdateClient(), settings, [&](ProgressEvent e) { view.Show(e); },
                {.manifestURL = inv.manifestURL, .releaseKeys = keys});
  StopCancelling();
  view.Finish();
  Out(ToJson(result) + "\n");
  int status = result.OK ? kExitOK : kExitFailed;
  if (stop.Canceled()) status = kExitInterrupted;
  StopSupportLog(status);
  return status;
}

int RunKeygen(const Invocation& inv) {
  if (fs::Exists(inv.file))
    return Failed(inv.file + " exists already; keygen never replaces a key file");
  auto key = GeneratePrivateKey();
  if (!key) return Failed(key.error().message());
  // Created only if nothing is there, readable by its owner alone.
  auto file = fs::CreateExclusive(inv.file, 0600);
  if (!file) return Failed(file.error().message());
  Status written = (*file)->Write(FormatPrivateKey(*key) + "\n");
  if (written) written = (*file)->Sync();
  if (written) written = (*file)->Close();
  if (!written) {
    // A key cut short would only be refused later; the next keygen may try again.
    file->reset();
    (void)fs::Remove(inv.file);
    return Failed(written.error().message());
  }
  Err("tqctl: wrote the private key to " + inv.file +
      "; keep it secret and backed up. The public key follows.\n");
  Out(FormatPublicKey(key->publicKey) + "\n");
  return kExitOK;
}

int RunSign(const Invocation& inv) {
  auto keyText = fs::ReadFile(inv.keyFile);
  if (!keyText) return Failed("reading the key: " + keyText.error().message());
  auto key = ParsePrivateKey(*keyText);
  if (!key) return Failed("key file " + inv.keyFile + ": " + key.error().message());
  auto data = fs::ReadFile(inv.file);
  if (!data) return Failed(data.error().message());
  auto signature = SignMessage(*key, *data);
  if (!signature) return Failed("signing " + inv.file + ": " + signature.error().message());
  Out(FormatSignature(*signature) + "\n");
  return kExitOK;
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
    case Command::Keygen: return RunKeygen(*inv);
    case Command::Sign: return RunSign(*inv);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace tq::cli

int main(int argc, char** argv) { return tq::cli::Main(argc, argv); }
