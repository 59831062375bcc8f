#include "tools/tqctl.h"

#include <chrono>
#include <cstdio>
#include <limits>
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
#include "update/fetch_manifest.h"
#include "update/limits.h"

namespace tq::cli {
namespace {

/// A key file holds one line of about 150 characters.
constexpr int64_t kKeyFileLimit = 4096;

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
  info.mirrors = inv.mirrors;
  if (!inv.newsFile.empty()) {
    // The news travels in the manifest, which launchers read up to its limit.
    auto text = fs::ReadFile(inv.newsFile, kManifestLimit);
    if (!text) return Failed("reading news: " + text.error().message());
    auto news = ParseNewsFile(*text);
    if (!news) return Failed("news file " + inv.newsFile + ": " + news.error().message());
    info.news = std::move(*news);
  }
  std::optional<Manifest> previous;
  if (!inv.previousManifest.empty()) {
    auto text = fs::ReadFile(inv.previousManifest, kManifestLimit);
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
  if (auto expires = ParseUtcTime(inv.expires); expires && *expires <= CurrentUtcSecond())
    Err("tqctl: note: the manifest has expired already (--expires " + inv.expires + ")\n");
  if (previous) {
    Retirement retired = RetiredFiles(*previous, *manifest);
    for (const RefusedRemoval& refused : retired.refused)
      Err("tqctl: leaving out the removal of " + EscapeControls(refused.path) + " (" +
          EscapeControls(refused.reason) + "), which no launcher would carry out\n");
    manifest->Removed = std::move(retired.removed);
  }

  const std::string text = ToJson(*manifest, JsonStyle::Indented) + "\n";
  if (inv.outputFile.empty()) {
    Out(text);
  } else if (auto written = fs::WriteFileAtomically(inv.outputFile, text, 0644,
                                                    fs::FailedWrite::RemoveTemporary);
             !written) {
    return Failed("writing the manifest: " + written.error().message());
  }
  int64_t total = 0;
  for (const ManifestFile& f : manifest->Files) total += f.Size.value_or(0);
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
  if (!inv.publicKeys.empty()) keys = inv.publicKeys;
  std::vector<std::string> manifestURLs;
  if (!inv.manifestURL.empty()) manifestURLs.push_back(inv.manifestURL);
  std::optional<int> parallel;
  if (inv.parallel > 0) parallel = static_cast<int>(inv.parallel);

  ProgressView view(
      Err, IsTerminal(StdStream::Err), [] { return ProgressView::Clock::now(); },
      [] { return TerminalColumns(StdStream::Err); });
  CancelContext stop;
  CancelOnStopRequest(stop);
  const ActionResult result =
      RunUpdate(stop, NewUpdateClient(), settings, [&](ProgressEvent e) { view.Show(e); },
                {.manifestURLs = manifestURLs, .releaseKeys = keys, .parallel = parallel});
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
  auto keyText = fs::ReadFile(inv.keyFile, kKeyFileLimit);
  if (!keyText) return Failed("reading the key: " + keyText.error().message());
  auto key = ParsePrivateKey(*keyText);
  if (!key) return Failed("key file " + inv.keyFile + ": " + key.error().message());
  // What is signed is a manifest, and no launcher reads more of one than its limit.
  auto data = fs::ReadFile(inv.file, kManifestLimit);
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

}  // namespace

std::span<const CommandSpec> Commands() {
  static const std::vector<CommandSpec> commands = {
      {.name = "manifest",
       .operand = {.name = "RELEASE_DIR", .noun = "folder", .field = &Invocation::dir},
       .help = "Prints the release manifest (JSON) for every regular file under RELEASE_DIR, "
               "sorted by path. Symbolic links and system clutter (.DS_Store, Thumbs.db, "
               "desktop.ini) are left out with a note, and so is the manifest itself when it is "
               "written into RELEASE_DIR. An empty RELEASE_DIR is an error. A summary line (files, "
               "total size, version) goes to standard error.",
       .options =
           {
               {.name = "--base-url",
                .value = "URL",
                .store = Text(&Invocation::baseURL, CheckBaseURL),
                .required = true,
                .help = "http(s) address the release's files are served under; each file's address "
                        "is URL, \"/\" and its path"},
               {.name = "--version",
                .value = "VERSION",
                .store = Text(&Invocation::version),
                .required = true,
                .help = "the release's version"},
               {.name = "--published-at",
                .value = "TEXT",
                .store = Text(&Invocation::publishedAt),
                .help = "free-form publication date of the release"},
               {.name = "--news",
                .value = "FILE",
                .store = Text(&Invocation::newsFile),
                .help = "JSON file holding a list of news items, each an object of exactly "
                        "\"date\", \"title\" and \"summary\" texts"},
               {.name = "--previous",
                .value = "FILE",
                .store = Text(&Invocation::previousManifest),
                .help = "the manifest of the release before: the files it had and this one has not "
                        "are listed as \"removed\", so that players' unchanged copies are deleted"},
               {.name = "--output",
                .value = "FILE",
                .store = Text(&Invocation::outputFile),
                .help = "writes the manifest to FILE (whole, or not at all) instead of standard "
                        "output"},
               {.name = "--chunks",
                .value = "DIR",
                .store = Text(&Invocation::chunksDir),
                .with = "--chunks-base-url",
                .help = "also write each file's chunk index to DIR/PATH.chunks (DIR outside "
                        "RELEASE_DIR), so that launchers holding an older copy fetch only the "
                        "changed parts"},
               {.name = "--chunks-base-url",
                .value = "URL",
                .store = Text(&Invocation::chunksBaseURL, CheckBaseURL),
                .help = "address DIR is served under; each file's \"chunks\" is URL, \"/\", its "
                        "path and \".chunks\""},
               {.name = "--mirror",
                .value = "URL",
                .store = Texts(&Invocation::mirrors, CheckBaseURL),
                .help = "another http(s) address the release's files are served under, as under "
                        "--base-url (the chunk indexes too, when --chunks-base-url lies under "
                        "--base-url); launchers spread their downloads over the hosts and move a "
                        "file to the next one when a host fails; may be given more than once"},
               {.name = "--serial",
                .value = "N",
                .store = Number(&Invocation::serial, 1, std::numeric_limits<int64_t>::max()),
                .with = "--expires",
                .help = "the release's serial, from 1; a launcher with release keys refuses one "
                        "lower than it has accepted before"},
               {.name = "--expires",
                .value = "TIME",
                .store = Text(&Invocation::expires, CheckUtcTime),
                .help = "when the manifest stops being accepted, in UTC (2027-06-30T00:00:00Z); "
                        "needed with --serial"},
           },
       .run = RunManifest},
      {.name = "update",
       .operand = {.name = "GAME_DIR", .noun = "folder", .field = &Invocation::dir},
       .help = "Brings the mod folder GAME_DIR/TarnquillD2 in line with the release manifest, as "
               "the launcher's \"Check Updates\" does. Progress goes to standard error, the result "
               "(JSON) to standard output. Ctrl-C stops the run cleanly.",
       .options =
           {
               {.name = "--manifest-url",
                .value = "URL",
                .store = Text(&Invocation::manifestURL, CheckAddress),
                .help = "the manifest to use; without it: $TQ_MANIFEST_URL, else the manifestUrl "
                        "of GAME_DIR/TarnquillD2/launcher-config.json, else the built-in "
                        "addresses, tried in turn"},
               {.name = "--public-key",
                .value = "KEY",
                .store = PublicKeys(&Invocation::publicKeys),
                .help = "a release key (as keygen prints it) to check the manifest's signature "
                        "(URL.sig) with, in place of the built-in ones; may be given more than "
                        "once"},
               {.name = "--parallel",
                .value = "N",
                .store = Number(&Invocation::parallel, 1, kMostParallelDownloads),
                .help = "how many files to fetch at once, from 1 (one after another) to " +
                        std::to_string(kMostParallelDownloads) +
                        "; without it: the parallelDownloads of "
                        "GAME_DIR/TarnquillD2/launcher-config.json, else " +
                        std::to_string(kDefaultParallelDownloads)},
           },
       .run = RunUpdateCommand},
      {.name = "validate",
       .operand = {.name = "DIR", .noun = "folder", .field = &Invocation::dir},
       .help = "Checks that DIR holds the retail Diablo II: LoD archives and prints the result "
               "(JSON).",
       .run = RunValidate},
      {.name = "probe",
       .operand = {.name = "HOST",
                   .noun = "host",
                   .field = &Invocation::host,
                   .required = false,
                   .help = "the host to probe (default: the built-in realm host)"},
       .help = "Opens one TCP connection to the realm and prints its status (JSON).",
       .options =
           {
               {.name = "--port",
                .value = "N",
                .store = Number(&Invocation::port, 1, 65535),
                .help = "the port (default " + std::to_string(kDefaultProbePort) + ")"},
               {.name = "--timeout-ms",
                .value = "N",
                .store = Number(&Invocation::timeoutMs, 1, 600000),
                .help = "the time limit, name resolution included (default " +
                        std::to_string(kDefaultProbeTimeoutMs) + ")"},
           },
       .run = RunProbe},
      {.name = "keygen",
       .operand = {.name = "KEY_FILE", .noun = "file", .field = &Invocation::file},
       .help = "Makes a new release signing key, writes it to KEY_FILE (readable by its owner "
               "only; an existing file is never overwritten) and prints its public key, the line "
               "that TQ_RELEASE_PUBLIC_KEYS and --public-key take.",
       .run = RunKeygen},
      {.name = "sign",
       .operand = {.name = "FILE", .noun = "file", .field = &Invocation::file},
       .help = "Prints the signature of FILE's exact bytes (one line: upload it as the manifest's "
               "address followed by \".sig\").",
       .options = {{.name = "--key",
                    .value = "KEY_FILE",
                    .store = Text(&Invocation::keyFile),
                    .required = true,
                    .help = "the key file that keygen wrote"}},
       .run = RunSign},
  };
  return commands;
}

int Main(std::span<const std::string> args) {
  auto line = ParseArgs(Commands(), args);
  if (!line) {
    Err("tqctl: " + EscapeControls(line.error().message()) + "\n" + UsageLine(Commands()) + "\n");
    return kExitUsage;
  }
  switch (line->ask) {
    case CommandLine::Ask::Help:
      Out(line->command ? CommandHelp(*line->command) : HelpText(Commands()));
      return kExitOK;
    case CommandLine::Ask::Version: Out(std::string(kLauncherVersion) + "\n"); return kExitOK;
    case CommandLine::Ask::Run: return line->command->run(line->inv);
  }
  return kExitUsage;
}

}  // namespace tq::cli
