/*
 * Turns a tqctl command line into one run of a command and an exit status. Main parses the
 * arguments against the table that Commands() builds; the options store their values in an
 * Invocation, which the chosen Run function reads. Results such as a manifest, signatures or JSON
 * go to standard output (a manifest to --output when given), while notes, warnings and summaries
 * go to standard error, so that the output can be piped or redirected. RunManifest, RunSign and
 * RunRenew are linked only by the manifest file one writes and the next reads. Before any command
 * runs, SettleLauncherSwap finishes with a launcher swap that was cut short, so a command never
 * starts on half-replaced program files.
 */
#include "tools/tqctl.h"

#include <algorithm>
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
#include "launcher/update_answer.h"
#include "launcher/update_request.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/signature.h"
#include "platform/terminal.h"
#include "platform/zstd_codec.h"
#include "realm/probe.h"
#include "release/channel.h"
#include "release/launcher_check.h"
#include "release/launcher_release.h"
#include "release/manifest_rules.h"
#include "release/publisher.h"
#include "release/signature_file.h"
#include "release/site_publish.h"
#include "tools/console.h"
#include "tools/gathered_output.h"
#include "tools/key_files.h"
#include "tools/launcher_entry.h"
#include "tools/news_file.h"
#include "tools/progress_view.h"
#include "tools/publish.h"
#include "tools/release_report.h"
#include "tools/renew.h"
#include "tools/tqctl_args.h"
#include "tools/verify.h"
#include "update/fetch_manifest.h"
#include "update/launcher_swap.h"
#include "update/launcher_update.h"
#include "update/limits.h"
#include "update/release_check.h"
#include "update/update_run.h"

namespace tq::cli {
namespace {

/// The highest speed limit --limit-rate takes: 1 TB/s, far beyond any link.
constexpr int64_t kMostKBps = 1'000'000'000;

// The manifest being written, wherever it lies: a file in the release folder must not
// list itself (at 0 bytes, so that every player's update would fail on its digest).
std::vector<fs::FileId> OutputFiles(const Invocation& inv) {
  std::vector<fs::FileId> ids;
  // Without --output the shell may have sent standard output into a file, which exists before this
  // program starts, so it is looked up by identity and not by name. An --output that does not
  // exist yet has no identity; the list then stays empty, which is a normal answer, since a file
  // that is not there cannot be listed either.
  if (inv.outputFile.empty()) {
    if (auto out = StandardOutputFile()) ids.push_back(*out);
  } else if (auto id = fs::IdentityOf(inv.outputFile)) {
    ids.push_back(*id);
  }
  return ids;
}

// A manifest that has expired when it is written would only be refused by every
// launcher.
Status CheckExpiresAhead(const std::string& expires, std::chrono::sys_seconds now) {
  // A time equal to now counts as passed. A text that does not parse is let through here, because
  // this check judges only the time; the option's own CheckUtcTime judges the form.
  if (const auto at = ParseUtcTime(expires); at && *at <= now)
    return Fail("--expires " + expires +
                " has passed already; launchers refuse a manifest after its expiry time");
  return {};
}

// An --expires that a team may not mean (ExpiryConcern), said as a warning.
void WarnOfExpiry(const std::string& expires) {
  // The time left is measured from the moment of the warning. Callers come here after the manifest
  // is written, so a concern is only printed and changes neither the file nor the exit status.
  const auto at = ParseUtcTime(expires);
  if (!at) return;
  if (const std::string concern = ExpiryConcern(*at - CurrentUtcSecond()); !concern.empty())
    Warn("--expires " + expires + ": " + concern);
}

// A published release that expires soon: launchers refuse it once it has, so the team
// should hear of it while there is time.
void WarnIfExpiringSoon(const Manifest& manifest) {
  // An empty text from ExpiresSoon means there is nothing to say. RunInspect calls this before it
  // judges the signatures, so the warning appears for an unsigned release too.
  if (const std::string soon = ExpiresSoon(manifest); !soon.empty()) Warn(soon);
}

// What a publish writes must lie outside the release folder: the next publish would
// list it as a file of the release and ship it to every player.
Status CheckOutsideRelease(const std::string& releaseDir, std::string_view option,
                           const std::string& path) {
  // An empty path means the option was not given. That must pass, since the callers hand over
  // every option without looking whether it was used.
  if (path.empty()) return {};
  // A release folder that cannot be looked at is reported when it is listed.
  if (auto inside = LiesWithin(path, releaseDir); inside && *inside)
    return Fail(std::string(option) + " " + path + " lies inside the release folder " + releaseDir +
                "; the next publish would ship what is written there to every " +
                "player, so write it elsewhere");
  return {};
}

// What a publish writes must lie outside the launcher folder too: the next publish
// would ship it to every launcher as one of its own files.
Status CheckOutsideLauncherFolder(const std::string& launcherDir, std::string_view option,
                                  const std::string& path) {
  // Both paths come from options that may be left out, and without either of them there is nothing
  // to compare. As in CheckOutsideRelease, a lookup that fails does not stop the publish here;
  // only a definite answer that the path lies inside does.
  if (launcherDir.empty() || path.empty()) return {};
  if (auto inside = LiesWithin(path, launcherDir); inside && *inside)
    return Fail(std::string(option) + " " + path + " lies inside the launcher folder " +
                launcherDir + "; the next publish would ship what is written there to every " +
                "launcher, so write it elsewhere");
  return {};
}

// "launcher 0.2.0 (linux-x64: 2 file(s), windows-x64: 3 file(s))".
std::string LauncherSummary(const LauncherRelease& launcher) {
  // The separator goes before each build but the first, which is told by the text still being
  // empty.
  std::string builds;
  for (const LauncherBuild& build : launcher.Platforms)
    builds += (builds.empty() ? "" : ", ") + build.Platform + ": " +
              std::to_string(build.Files.size()) + " file(s)";
  return "launcher " + launcher.Version + " (" + builds + ")";
}

// A release must come after the one it follows: launchers that accepted the previous
// serial refuse a lower one, and an equal one could not replace it.
Status CheckSerialAbove(const Manifest& previous, const std::string& previousFile, int64_t serial,
                        std::string_view channel) {
  // Three cases pass: serial 0, which stands for a release without a serial; a serial above the
  // previous one; and a previous manifest of another channel, since serials are counted per
  // channel. With a previous serial of 7 on the same channel, 8 passes while 7 and 6 are refused.
  if (serial == 0 || previous.Serial < serial || ChannelOf(previous) != channel) return {};
  return Fail("--serial " + std::to_string(serial) + " is not above the serial " +
              std::to_string(previous.Serial) + " of the previous manifest " + previousFile +
              "; launchers that accepted it would refuse this release");
}

// ", compressed 3.1 MiB, 2 patches 0.4 MiB, 3 packs 1.2 MiB": what the files take in
// their smallest whole form, what their patches take, and the packs of the small files.
std::string CompressionSummary(const Manifest& manifest) {
  // The sums are kept apart because they answer different questions: what a full download takes,
  // what the patches add beside it, and how many patches there are over all files.
  int64_t compressed = 0;
  int64_t patched = 0;
  size_t patches = 0;
  for (const ManifestFile& f : manifest.Files) {
    // The plain size is the starting point, so a compressed form counts only when it is smaller. A
    // file of 1000 bytes with a frames form of 400 and a zstd form of 380 adds 380; one whose
    // forms take 1010 and 1020 adds 1000. A file without a listed size adds 0.
    int64_t smallest = f.Size.value_or(0);
    for (const CompressedForm* form : {&f.Frames, &f.Zstd})
      if (!form->empty()) smallest = std::min(smallest, form->Size);
    // Patches are summed separately and never lower this figure, which stands for players who hold
    // no older copy that a patch could start from.
    compressed += smallest;
    for (const FilePatch& p : f.Patches) patched += p.Size;
    patches += f.Patches.size();
  }
  std::string text = ", compressed " + FormatSize(compressed);
  if (!manifest.Files.empty() && patches > 0)
    text += ", " + std::to_string(patches) + " patch(es) " + FormatSize(patched);
  // Pack sizes are not taken off the compressed total: the packs hold small files that were
  // already counted one by one above, so the two figures overlap and must not be added up.
  if (!manifest.Packs.empty()) {
    int64_t packed = 0;
    for (const CompressedForm& pack : manifest.Packs) packed += pack.Size;
    text += ", " + std::to_string(manifest.Packs.size()) + " pack(s) " + FormatSize(packed);
  }
  return text;
}

// What a publish is told to write, and where from, before anything is read: the expiry
// ahead, nothing written inside the release or launcher folder, the earlier releases'
// folders.
Status CheckPublishPlaces(const Invocation& inv) {
  // These checks need only the options and a look at the folders, so they come before the slow
  // work of listing, hashing and compressing. The first failure ends the publish with nothing
  // written.
  TQ_TRY(CheckExpiresAhead(inv.expires, CurrentUtcSecond()));
  // The pairs hold references to the strings of inv, so no path is copied. A further option that
  // names a place to write to can be added as one more pair and then gets both checks.
  for (const auto& [option, path] :
       {std::pair<std::string_view, const std::string&>{"--output", inv.outputFile},
        {"--chunks", inv.chunksDir}}) {
    TQ_TRY(CheckOutsideRelease(inv.dir, option, path));
    TQ_TRY(CheckOutsideLauncherFolder(inv.launcherDir, option, path));
  }
  // The launcher folder is only read, but if it lay inside the release folder its builds would be
  // listed as files of the game release as well.
  TQ_TRY(CheckOutsideRelease(inv.dir, "--launcher", inv.launcherDir));
  // A mistyped folder is refused here, because a missing old release would otherwise show only as
  // patches that are not there.
  for (const std::string& dir : inv.patchFrom)
    if (!fs::IsDir(dir)) return Fail("--patch-from " + dir + ": not a folder");
  return {};
}

// What the options say of the release, its news file read.
Result<ReleaseInfo> ReleaseInfoOf(const Invocation& inv) {
  // Most fields are copied as they were given, since the options' own checks have looked at them.
  // The offers and the news are different: they are parsed here and can still fail.
  ReleaseInfo info;
  info.baseURL = inv.baseURL;
  info.version = inv.version;
  info.publishedAt = inv.publishedAt;
  info.chunksDir = inv.chunksDir;
  info.chunksBaseURL = inv.chunksBaseURL;
  info.patchFrom = inv.patchFrom;
  // The cast from the option's wider integer loses nothing, because --compression-level accepts
  // only values from kZstdLeastLevel to kZstdMostLevel.
  info.compression.level = static_cast<int>(inv.compressionLevel);
  info.mirrors = inv.mirrors;
  // The offers keep the order in which they were given. The first one that does not parse ends the
  // function with its error, and the partly filled info is dropped with it.
  for (const std::string& offer : inv.channelOffers)
    info.channels.push_back(TQ_TRY(ParseChannelOffer(offer)));
  // Without --news the list stays empty and the manifest carries no news. A file that was named
  // but cannot be read or parsed is an error, so that a publish does not go out silently without
  // the news it was meant to have.
  if (!inv.newsFile.empty()) {
    // The news travels in the manifest, which launchers read up to its limit.
    const std::string text =
        TQ_TRY_WRAP("reading news", fs::ReadFile(inv.newsFile, kManifestLimit));
    info.news = TQ_TRY_WRAP("news file " + inv.newsFile, ParseNewsFile(text));
    // The read limit above bounds the file as a whole; this second check judges the parsed items
    // by the rules for news in a manifest, so a file may pass the first and fail here.
    TQ_TRY_WRAP("news file " + inv.newsFile, CheckNewsSize(info.news));
  }
  return info;
}

// The manifest of --previous, when given, which this release must follow on `channel`.
Result<std::optional<Manifest>> PreviousManifest(const Invocation& inv, std::string_view channel) {
  // An absent optional means that no --previous was given, which is allowed; an error means that
  // one was given and cannot be used. The caller must keep the two apart, since only the second
  // may stop the publish.
  if (inv.previousManifest.empty()) return std::nullopt;
  const std::string text = TQ_TRY_WRAP("reading the previous manifest",
                                       fs::ReadFile(inv.previousManifest, kManifestLimit));
  Manifest previous;
  TQ_TRY_WRAP("previous manifest " + inv.previousManifest, DecodeJson(text, &previous));
  // Any JSON object reads as a manifest; one without a version is surely another file.
  if (previous.Version.empty())
    return Fail("previous manifest " + inv.previousManifest +
                ": no release manifest (it has no version)");
  // This comes before any file of the release is listed, so a serial that is too low costs no
  // hashing or compression.
  TQ_TRY(CheckSerialAbove(previous, inv.previousManifest, inv.serial, channel));
  return previous;
}

// The files of the release folder, with a note for each one left out.
Result<ReleaseListing> ListPublishedFiles(const Invocation& inv,
                                          std::span<const fs::FileId> output) {
  // The output ids let the listing recognise the file being written even when it lies in the
  // release folder under a name that the options do not show.
  ReleaseListing listing = TQ_TRY(ListReleaseFiles(inv.dir, output));
  // File names may hold control characters, which a terminal would act on, so EscapeControls is
  // applied before printing. The notes go to standard error, because standard output may be
  // carrying the manifest.
  for (const std::string& path : listing.skipped)
    Err("tqctl: skipping " + EscapeControls(path) + " (not a regular file)\n");
  for (const std::string& path : listing.clutter)
    Err("tqctl: leaving out " + EscapeControls(path) + " (left behind by a file manager)\n");
  // Only standard output can be found here: --output was checked before.
  if (!listing.ownOutput.empty())
    return Fail("standard output goes to " + JoinPath({inv.dir, listing.ownOutput.front()}) +
                " inside the release folder; the next publish would ship it to every "
                "player, so write the manifest elsewhere (and remove that file)");
  return listing;
}

// The manifest of the release folder as the options describe it.
Result<Manifest> PublishedManifest(const Invocation& inv, const ReleaseInfo& info,
                                   const std::optional<Manifest>& previous,
                                   const std::string& channel) {
  // The ids are taken once and used for both the release listing and the launcher entry, so that
  // both leave out the same files.
  const std::vector<fs::FileId> output = OutputFiles(inv);
  const ReleaseListing listing = TQ_TRY(ListPublishedFiles(inv, output));
  // The file list must be complete before the steps below, because RetiredFiles compares it with
  // the previous manifest to find what is gone. Serial, expiry and channel are set here since
  // ReleaseInfo does not carry them.
  Manifest manifest = TQ_TRY(BuildReleaseManifest(inv.dir, listing, info));
  manifest.Serial = inv.serial;
  manifest.Expires = inv.expires;
  manifest.Channel = channel;
  // Without a previous manifest nothing is known to have been dropped, so Removed stays empty. The
  // files that an older release had then stay on players' disks, which RunManifest warns about
  // when the serial shows that there was one.
  if (previous) {
    Retirement retired = RetiredFiles(*previous, manifest);
    // A removal that launchers would refuse is left out with a note and does not fail the publish.
    // Listing it would promise a deletion that does not happen.
    for (const RefusedRemoval& refused : retired.refused)
      Err("tqctl: leaving out the removal of " + EscapeControls(refused.path) + " (" +
          EscapeControls(refused.reason) + "), which no launcher would carry out\n");
    manifest.Removed = std::move(retired.removed);
  }
  // Without --launcher the entry stays empty and PublishSummary leaves it out. The previous
  // manifest is handed on as a pointer into the caller's optional, which outlives this call; null
  // means there is none to compare with.
  if (!inv.launcherDir.empty())
    manifest.Launcher = TQ_TRY(LauncherEntry({.dir = inv.launcherDir,
                                              .version = inv.launcherVersion,
                                              .baseURL = inv.launcherBaseURL,
                                              .allowMissingPlatform = inv.allowMissingPlatform,
                                              .signedRelease = inv.serial != 0,
                                              .output = output,
                                              .previous = previous ? &*previous : nullptr,
                                              .previousName = inv.previousManifest}));
  return manifest;
}

// Writes a manifest's text to --output (whole, or not at all), else to standard output.
Status WriteManifest(const Invocation& inv, const std::string& text) {
  // Standard output gets the text alone with nothing added, so that a redirected file holds the
  // same bytes that --output would.
  if (inv.outputFile.empty()) {
    Out(text);
    return {};
  }
  // The atomic write leaves an existing file as it was until the new text is complete. RunRenew
  // depends on this when --output names the very manifest it read: a failure must not cost the
  // only copy. Mode 0644 makes the manifest readable to others, unlike the key file of RunKeygen.
  TQ_TRY_WRAP("writing the manifest", fs::WriteFileAtomically(inv.outputFile, text, 0644,
                                                              fs::FailedWrite::RemoveTemporary));
  return {};
}

// "tqctl: 3 file(s), 1.2 MiB, version 1.4, 1 removed, compressed ...".
std::string PublishSummary(const Invocation& inv, const Manifest& manifest, bool followsPrevious) {
  // The total is that of the plain files, without forms, patches or packs; files without a listed
  // size count as 0. CompressionSummary gives the smaller figures when there are any.
  int64_t total = 0;
  for (const ManifestFile& f : manifest.Files) total += f.Size.value_or(0);
  std::string summary = "tqctl: " + std::to_string(manifest.Files.size()) + " file(s), " +
                        FormatSize(total) + ", version " + manifest.Version;
  // The count is shown even when it is 0, so "0 removed" says that a previous manifest was
  // compared, while no mention of removals says that none was given.
  if (followsPrevious) summary += ", " + std::to_string(manifest.Removed.size()) + " removed";
  // Compressed forms, patches and packs are made only with --chunks, so without it the figures
  // would say nothing.
  if (!inv.chunksDir.empty()) summary += CompressionSummary(manifest);
  if (!manifest.Launcher.empty()) summary += ", " + LauncherSummary(manifest.Launcher);
  return summary + "\n";
}

// A manifest that no launcher reads whole would be refused by every one of them.
Status CheckManifestSize(std::string_view text) {
  // A text of exactly kManifestLimit bytes still passes. The same constant bounds every read of a
  // manifest file in these commands, so a larger one could not be signed, renewed or given as
  // --previous either.
  if (text.size() <= kManifestLimit) return {};
  return Fail("the manifest would take " + FormatSize(static_cast<double>(text.size())) +
              ", more than the " + FormatSize(kManifestLimit) +
              " that launchers read of one; no launcher could take this release, so it was not "
              "written (list fewer files, or fewer patches with fewer --patch-from)");
}

// Launchers from before larger manifests refuse one beyond their limit, and so cannot
// update themselves from it either.
void NoteEarlierLaunchers(std::string_view text) {
  // This is a note and not an error: the manifest is written already and current launchers can
  // read it. The text is what was written, its final line break included, so the size compared is
  // the size that a launcher downloads.
  if (text.size() <= kEarlierManifestLimit) return;
  Err("tqctl: note: the manifest takes " + FormatSize(static_cast<double>(text.size())) +
      "; launchers built before manifests could grow past " + FormatSize(kEarlierManifestLimit) +
      " refuse it, so bring players the newest launcher (--launcher) in a smaller release "
      "first\n");
}

// Each step can only end the run before WriteManifest, so a failure there leaves no new manifest
// behind; what comes after the write only informs. The chunk folder is different:
// BuildReleaseManifest may have filled it before a later check fails.
int RunManifest(const Invocation& inv) {
  if (auto checked = CheckPublishPlaces(inv); !checked) return Failed(checked.error().message());
  // Signed manifests always name their channel; unsigned ones only when asked to.
  const std::string channel = !inv.channel.empty() ? inv.channel
                              : inv.serial > 0     ? std::string(kLiveChannel)
                                                   : "";
  auto info = ReleaseInfoOf(inv);
  if (!info) return Failed(info.error().message());
  // The channel is empty only when there is no serial, and CheckSerialAbove lets serial 0 through
  // before it looks at the channel. The live name therefore decides nothing in that case and only
  // keeps the argument a real channel name.
  auto previous = PreviousManifest(inv, channel.empty() ? kLiveChannel : channel);
  if (!previous) return Failed(previous.error().message());
  auto manifest = PublishedManifest(inv, *info, *previous, channel);
  if (!manifest) return Failed(manifest.error().message());
  // The text is made once, and the size check, the write and the note all use it. RunSign later
  // signs the exact bytes of the file, so anything added after this point would have to be part of
  // the text.
  const std::string text = ToJson(*manifest, JsonStyle::Lines) + "\n";
  if (auto readable = CheckManifestSize(text); !readable) return Failed(readable.error().message());
  if (auto written = WriteManifest(inv, text); !written) return Failed(written.error().message());
  // The summary comes after the write has succeeded, so its appearance means that the manifest
  // exists.
  Err(PublishSummary(inv, *manifest, previous->has_value()));
  NoteEarlierLaunchers(text);
  WarnOfExpiry(inv.expires);
  // Serial 1 is a channel's first release, which follows none.
  if (!previous->has_value() && inv.serial > 1)
    Warn(
        "no --previous: the serial is not checked against the last release's, and the "
        "files it had and this one lacks stay on players' disks; give its manifest with "
        "--previous");
  return kExitOK;
}

// The settings the launcher would use for this game folder: its mod folder's file.
Config SettingsOf(const std::string& gameFolder) {
  // The settings lie in the mod folder inside the game folder, so two game folders can have
  // different channels, addresses and limits, and the command follows those of the one it was
  // given.
  const std::string path = JoinPath({ModDir(gameFolder), kConfigFileName});
  auto loaded = LoadConfig(path);
  // The launcher starts from the defaults in this case too; a script should hear of it.
  if (!loaded)
    Err("tqctl: ignoring " + EscapeControls(path + ": " + loaded.error().message()) + "\n");
  Config settings = loaded.value_or(DefaultConfig());
  // Set last, so that the folder from the command line wins over whatever the file or the defaults
  // say. Otherwise a settings file copied from another installation would send the update to the
  // wrong folder.
  settings.D2Dir = gameFolder;
  return settings;
}

// Whether tqctl at `program` may replace its own files and the launcher's: only where
// it was installed beside the launcher, never in a build tree (CMake's cache in its
// folder or above), where its folder holds what the build made.
bool InstalledBesideLauncher(const std::string& program) {
  // The folder is judged by what lies in it, not by its name. Both program names are looked for on
  // every platform, so the rule is the same wherever tqctl runs.
  const std::string dir = ParentPath(program);
  const bool beside = fs::Exists(JoinPath({dir, "tarnquill-launcher"})) ||
                      fs::Exists(JoinPath({dir, "tarnquill-launcher.exe"}));
  if (!beside) return false;
  // The walk goes up until a folder is its own parent, which is the root. For a program in
  // /home/u/tq/build/tools it looks there, then in /home/u/tq/build, where CMakeCache.txt ends it
  // with false. For one in /opt/tarnquill it looks there, in /opt and in /, finds nothing and
  // returns true.
  for (std::string up = dir;; up = ParentPath(up)) {
    if (fs::Exists(JoinPath({up, "CMakeCache.txt"}))) return false;
    if (ParentPath(up) == up) return true;
  }
}

// A swap of the launcher's files that a kill cut short is rolled back before any
// command, so that this program and the launcher beside it are at one version again.
void SettleLauncherSwap() {
  // The staging folder beside the program is the sign of a swap that did not finish. In the usual
  // case it is absent, and a start costs one look at the disk.
  const std::string program = ExecutablePath();
  if (!fs::IsDir(JoinPath({ParentPath(program), kLauncherStagingName}))) return;
  const SwapAtStart at = ResumeLauncherSwap(program, kLauncherVersion, Starter::Tool);
  // A notice is only printed; the command still runs, since the swap concerns the program files
  // and not what the command was asked to do.
  if (!at.notice.empty()) Err("tqctl: " + EscapeControls(at.notice) + "\n");
}

// What the options of `update` (and `repair`) choose in place of the settings; an
// option not given (empty) leaves the settings' choice.
UpdateOptions UpdateOptionsOf(const Invocation& inv, const std::string& program, bool repair) {
  // An empty program, which RunUpdateOrRepair passes outside an installed folder, is how the run
  // learns that there are no launcher files it may replace.
  UpdateOptions options{
      .repair = repair, .launcherProgram = program, .launcherSettle = LauncherSettle::AtOnce};
  // One address given by option is the whole list. It takes the place of the addresses from the
  // settings or built in, so there is no falling back to those when it fails.
  if (!inv.manifestURL.empty()) options.manifestURLs.push_back(inv.manifestURL);
  if (!inv.releaseKeys.empty()) options.releaseKeys = inv.releaseKeys;
  if (!inv.channel.empty()) options.channel = inv.channel;
  // The option accepts values from 1, so 0 can stand for "not given" and leaves the choice to the
  // settings.
  if (inv.parallel > 0) options.parallel = static_cast<int>(inv.parallel);
  // Zero is a real choice here, no limit, so "not given" has to be negative. With maxDownloadKBps
  // at 500 in the settings, --limit-rate 0 lifts the limit, while leaving the option out keeps
  // 500.
  if (inv.limitRate >= 0) options.maxDownloadKBps = inv.limitRate;
  return options;
}

// The run of the game folder's settings with the options, as the launcher's would be,
// showing its progress on standard error.
ActionResult UpdateGameFolder(const Invocation& inv, const std::string& program,
                              const CancelContext& stop, bool repair) {
  // The settings are loaded first and the options laid over them in UpdateRequestFor, so a bad
  // combination of the two ends here, before any network traffic or change to the game folder.
  const Config settings = SettingsOf(inv.dir);
  auto request = UpdateRequestFor(settings, UpdateOptionsOf(inv, program, repair));
  if (!request) return UpdateFailure(request.error());
  // Looked up before the run, while the folder is still as the player left it. The answer can then
  // say what state a failed update started from.
  const bool playable = StillPlayable(settings.D2Dir);
  // Off a terminal every event is a line: those of a burst (a release of many files
  // checked at once) go out together.
  const bool terminal = IsTerminal(StdStream::Err);
  // Declared before view on purpose: the writer given to view holds a reference to lines, and
  // locals are destroyed in reverse order, so lines outlives its user. It stays empty on a
  // terminal, where the other writer is chosen and the lambda that dereferences it is never made.
  std::optional<GatheredOutput> lines;
  if (!terminal) lines.emplace(Err);
  ProgressView view(
      terminal ? ProgressView::Writer(Err) : [&lines](std::string_view s) { lines->Write(s); },
      terminal, [] { return ProgressView::Clock::now(); },
      [] { return TerminalColumns(StdStream::Err); });
  // Each progress event goes straight to the view during the run. The outcome is used only after
  // UpdateRun has returned, when the last event has been shown.
  const UpdateOutcome outcome =
      UpdateRun(stop, NewUpdateClient(), *request, [&](ProgressEvent e) { view.Show(e); });
  // The order matters for the text on standard error: Finish may still write through the gathered
  // output, Drain then sends what is waiting, and only after that do the host lines below go out
  // directly. Turned round, those lines could appear before the progress they follow.
  view.Finish();
  if (lines) lines->Drain();
  // Which host served, and why others were passed over.
  for (const std::string& line : HostLines(outcome.hosts))
    Err("tqctl: " + EscapeControls(line) + "\n");
  // Both answers are made from the same outcome, since a repair is the same run with one option
  // set. Only the report differs.
  return repair ? RepairAnswer(outcome, playable) : UpdateAnswer(outcome, playable);
}

// `update`, or with `repair` the repair of the same run.
int RunUpdateOrRepair(const Invocation& inv, bool repair) {
  // Taken first: once the files are replaced the system may name this program otherwise.
  const std::string self = ExecutablePath();
  // An empty name keeps the run away from the folder of this program. In a build tree a
  // replacement would overwrite what the build made.
  const std::string program = InstalledBesideLauncher(self) ? self : "";
  // The log is open from here until StopSupportLog, which gets the exit status. There is no return
  // in between, and one added later would have to close the log as well.
  StartSupportLog("tqctl");
  LogEvent((repair ? "repair " : "update ") + inv.dir);
  // CancelOnStopRequest ties Ctrl-C to this local, so StopCancelling must come before the function
  // returns; otherwise a late signal would reach an object that is gone.
  CancelContext stop;
  CancelOnStopRequest(stop);
  const ActionResult result = UpdateGameFolder(inv, program, stop, repair);
  StopCancelling();
  // The files were replaced as the run's last step: the new version has nothing left to
  // do in it, so this program does not start it again.
  if (!result.LauncherVersion.empty())
    Err("tqctl: replaced the launcher's files in " + EscapeControls(ParentPath(program)) +
        " with version " + EscapeControls(result.LauncherVersion) +
        "; this run is complete, and the next start runs the new version\n");
  if (!result.LauncherNotice.empty()) Err("tqctl: " + EscapeControls(result.LauncherNotice) + "\n");
  // The JSON is printed for failed and interrupted runs too, so a script can read the reason from
  // it. The exit status alone tells only success, failure or interruption.
  Out(ToJson(result) + "\n");
  int status = result.OK ? kExitOK : kExitFailed;
  // An interruption outranks the result: even when the run ended well, a stop request gives
  // kExitInterrupted, so that a calling script knows it was asked to stop.
  if (stop.Canceled()) status = kExitInterrupted;
  StopSupportLog(status);
  return status;
}

// A CommandSpec's run takes only the Invocation, so update and repair each need a function of this
// shape to fix the flag.
int RunUpdateCommand(const Invocation& inv) { return RunUpdateOrRepair(inv, false); }
int RunRepairCommand(const Invocation& inv) { return RunUpdateOrRepair(inv, true); }

// Writes the private key to a new file and only then prints the public one. A public key on
// standard output therefore means that its private half is on disk.
int RunKeygen(const Invocation& inv) {
  // This look only gives a clear message early. The guarantee comes from CreateExclusive below,
  // which fails if a file appears between the two steps.
  if (fs::Exists(inv.file))
    return Failed(inv.file + " exists already; keygen never replaces a key file");
  auto key = GeneratePrivateKey();
  if (!key) return Failed(key.error().message());
  // Created only if nothing is there, readable by its owner alone.
  auto file = fs::CreateExclusive(inv.file, 0600);
  if (!file) return Failed(file.error().message());
  // Each step runs only if the one before it succeeded, and written keeps the first error. Sync
  // comes before Close because the key cannot be made again: once success is reported, it should
  // outlast a power cut.
  Status written = (*file)->Write(FormatPrivateKey(*key) + "\n");
  if (written) written = (*file)->Sync();
  if (written) written = (*file)->Close();
  // The handle is dropped before the file is removed, since Windows in general refuses to delete a
  // file that is still open. The result of Remove is ignored on purpose: the write error is the
  // one the user needs. Without the removal, the exclusive creation would refuse the next try.
  if (!written) {
    // A key cut short would only be refused later; the next keygen may try again.
    file->reset();
    (void)fs::Remove(inv.file);
    return Failed(written.error().message());
  }
  // The explanation goes to standard error and the public key alone to standard output, so that
  // redirecting the output gives a file with just the line that --public-key takes.
  Err("tqctl: wrote the private key to " + inv.file + " (key id " + KeyId(key->publicKey) +
      "); keep it secret and backed up. The public key follows.\n");
  Out(FormatPublicKey(key->publicKey) + "\n");
  return kExitOK;
}

// What a launcher would refuse to take as a signed release is no release to sign: any
// other file, and a manifest without the serial that every signed one needs.
Status CheckSignable(const std::string& file, std::string_view data, bool allowNoSerial) {
  // The version decides, because a text can decode as a manifest without being one. The error
  // names the cause: the decoder's message when decoding failed, otherwise the missing version.
  // --allow-no-serial does not waive this part.
  const auto manifest = DecodeManifestText(data);
  if (!manifest || manifest->Version.empty())
    return Fail(file + " is no release manifest (" +
                    (manifest ? std::string("it has no version") : manifest.error().message()) +
                    "); sign the manifest that tqctl manifest or tqctl renew wrote",
                ErrorKind::Refused);
  if (manifest->Serial == 0 && !allowNoSerial)
    return Fail(file +
                    " has no serial, and launchers with release keys refuse a signed "
                    "manifest without one; write it with tqctl manifest --serial N --expires "
                    "TIME (or give --allow-no-serial to sign it as it is)",
                ErrorKind::Refused);
  return {};
}

// The file is read once, and both the check and the signature use those bytes in memory. Reading
// it again for signing could sign something that was never checked.
int RunSign(const Invocation& inv) {
  // What is signed is a manifest, and no launcher reads more of one than its limit.
  auto data = fs::ReadFile(inv.file, kManifestLimit);
  if (!data) return Failed(data.error().message());
  if (auto signable = CheckSignable(inv.file, *data, inv.allowNoSerial); !signable)
    return Failed(signable.error().message());
  auto keys = ReadKeyFiles(inv.keyFiles);
  if (!keys) return Failed(keys.error().message());
  // One key signs as releases always were, in one line without its id, which every
  // launcher reads, those from before key ids too; several keys name theirs.
  auto lines = SignatureLines(*data, *keys, keys->size() > 1);
  if (!lines) return Failed("signing " + inv.file + ": " + lines.error().message());
  std::vector<std::string> ids;
  for (const PrivateKey& key : *keys) ids.push_back(KeyId(key.publicKey));
  // The signature lines are printed as they come, since redirected output is the file to upload.
  // What was signed and by which keys goes to standard error, and only after all the signatures
  // were made.
  Out(*lines);
  Err("tqctl: signed " + inv.file + " with key " + JoinStrings(ids, ", key ") + "\n");
  return kExitOK;
}

// The keys a command checks signatures with: those given, else the built-in ones.
Result<std::vector<PublicKey>> ReleaseKeysOf(const Invocation& inv) {
  // Keys given by option replace the built-in ones and are not added to them, so a release signed
  // only by a built-in key fails the check when another key is named. The built-in list can fail
  // to load, hence the Result.
  if (!inv.releaseKeys.empty()) return inv.releaseKeys;
  return BuiltInReleaseKeys();
}

// The report is printed before the verdict, so a release with a bad or missing signature can still
// be looked at; only the exit status and the last message say that it did not pass.
int RunInspect(const Invocation& inv) {
  auto keys = ReleaseKeysOf(inv);
  if (!keys) return Failed(keys.error().message());
  // One deadline, counted from now, covers the whole inspection, so a server that hangs cannot
  // hold the command for ever.
  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline);
  auto report = InspectRelease(ctx, NewUpdateClient(), inv.source, *keys);
  if (!report) return Failed(report.error().message());
  Out(inv.json ? ToJson(*report, JsonStyle::Indented) + "\n"
               : FormatReleaseReport(*report, CurrentUtcSecond()));
  WarnIfExpiringSoon(report->Release);
  // A release that no trusted key signed is one a launcher with keys refuses, and one a
  // launcher without keys takes from whoever controls the server.
  if (std::ranges::none_of(report->Signers, [](const SignerReport& s) { return s.Valid; }))
    return Failed(keys->empty() ? "no release key to judge the signatures by (give --public-key)"
                                : "no trusted key signed this release");
  return kExitOK;
}

// Hands the addresses, the keys and the depth of the check to VerifyRelease and returns its status
// unchanged. Unlike RunInspect it sets no deadline, since a deep check downloads everything;
// Ctrl-C is the way to end it early.
int RunVerify(const Invocation& inv) {
  // All addresses are looked at before the first request, so a typo in the last one does not show
  // only after a long check of the others. It counts as wrong usage and not as a failed release,
  // hence kExitUsage.
  for (const std::string& address : inv.addresses)
    if (!IsAddress(address)) {
      Err("tqctl: verify needs the manifest's http:// or https:// address\n" +
          UsageLine(Commands()) + "\n");
      return kExitUsage;
    }
  auto keys = ReleaseKeysOf(inv);
  if (!keys) return Failed(keys.error().message());
  CancelContext stop;
  CancelOnStopRequest(stop);
  // An empty channel means live here, as it does for launchers. The old releases' folders are only
  // of use to a deep check, which is why the option --patch-from needs --deep.
  const VerifyRequest request{
      .addresses = inv.addresses,
      .keys = *keys,
      .channel = inv.channel.empty() ? std::string(kLiveChannel) : inv.channel,
      .check = {.depth = inv.deep ? CheckDepth::Contents : CheckDepth::Sizes,
                .oldCopies = OldCopiesIn(inv.patchFrom)}};
  const int status = VerifyRelease(stop, NewUpdateClient(), request, Out, Err);
  // Called before stop goes out of scope, as in RunUpdateOrRepair. The returns above come before
  // CancelOnStopRequest and need no such call.
  StopCancelling();
  return status;
}

// Works from the manifest's text alone and writes a new text, which the old signature no longer
// matches; that is why the closing message asks for signing and uploading again.
int RunRenew(const Invocation& inv) {
  if (auto ahead = CheckExpiresAhead(inv.expires, CurrentUtcSecond()); !ahead)
    return Failed(ahead.error().message());
  auto text = fs::ReadFile(inv.file, kManifestLimit);
  if (!text) return Failed("reading the manifest: " + text.error().message());
  auto renewed = RenewManifest(*text, inv.serial, inv.expires);
  // A new serial or expiry can lengthen the text, so the size is checked again. Turning a failure
  // into the error of renewed lets both kinds leave through the one return below, with the file's
  // name in front.
  if (renewed) {
    if (auto readable = CheckManifestSize(*renewed); !readable) renewed = Fail(readable.error());
  }
  if (!renewed) return Failed("manifest " + inv.file + ": " + renewed.error().message());
  // The old text was read whole before this point, so --output may name the same file.
  if (auto written = WriteManifest(inv, *renewed); !written)
    return Failed(written.error().message());
  Err("tqctl: renewed with serial " + std::to_string(inv.serial) + ", expiring at " + inv.expires +
      "; sign it again (tqctl sign) and upload it with its signature\n");
  WarnOfExpiry(inv.expires);
  return kExitOK;
}

// The JSON goes out for a folder that fails as well, with the same verdict in the exit status, so
// a script may use either.
int RunValidate(const Invocation& inv) {
  const ValidationResult result = ValidateD2Dir(inv.dir);
  Out(ToJson(result) + "\n");
  return result.Valid ? kExitOK : kExitFailed;
}

// The host is filled in here because its operand may be left out. An unreachable realm is reported
// in the JSON and by kExitFailed, not as an error message, since being offline is one of the
// answers a probe can give.
int RunProbe(const Invocation& inv) {
  const std::string host = inv.host.empty() ? std::string(kDefaultRealmHost) : inv.host;
  const RealmStatus status =
      CheckRealmStatus(host, inv.port, std::chrono::milliseconds(inv.timeoutMs));
  Out(ToJson(status) + "\n");
  return status.Online ? kExitOK : kExitFailed;
}

// The options of several groups, in order.
std::vector<Option> Joined(std::initializer_list<std::vector<Option>> groups) {
  // The elements of an initializer_list are const, so the options are copied and not moved. This
  // happens once, when Commands() first builds its table.
  std::vector<Option> all;
  for (const std::vector<Option>& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

// The release, and where its manifest goes.
std::vector<Option> PublishOptions() {
  // A check given to Text or Texts sees a single value. Rules that involve a second option, such
  // as --output lying outside RELEASE_DIR, are left to CheckPublishPlaces once everything is
  // parsed.
  return {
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
               "output; FILE outside RELEASE_DIR"},
      {.name = "--offer-channel",
       .value = "'NAME URL TITLE'",
       .store = Texts(&Invocation::channelOffers, CheckChannelOffer),
       .help = "a release channel that players may choose in the window besides the live "
               "one: its name, the address of its manifest and the title players see, apart "
               "by blanks (the title may hold blanks: quote the whole); launchers take the "
               "list from a signed manifest only; may be given more than once"},
  };
}

// Where the release's files and their chunk indexes are served.
std::vector<Option> ServingOptions() {
  // --chunks decides more than the indexes: --patch-from needs it, since patches are written
  // beside them, and PublishSummary shows the compressed sizes only when it is set.
  return {
      {.name = "--chunks",
       .value = "DIR",
       .store = Text(&Invocation::chunksDir),
       .with = "--chunks-base-url",
       .help = "also write each file's chunk index to DIR/PATH.chunks (DIR outside "
               "RELEASE_DIR), so that launchers holding an older copy fetch only the "
               "changed parts, and its compressed forms beside it (PATH.frames, and "
               "PATH.zst where smaller), which launchers fetch in place of the plain "
               "file, and the files under 256 KiB packed many to a file (DIR/packs), "
               "which a fresh install fetches in a few requests"},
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
  };
}

// What a signed release carries.
std::vector<Option> SigningOptions() {
  // The least serial is 1, which keeps 0 free to mean "no serial". RunManifest, CheckSerialAbove
  // and the launcher entry all rely on that, so lowering the bound would make a given serial look
  // like none. The companion --expires keeps a release with a serial from going out without an
  // end.
  return {
      {.name = "--serial",
       .value = "N",
       .store = Number(&Invocation::serial, 1, std::numeric_limits<int64_t>::max()),
       .with = "--expires",
       .help = "the release's serial, from 1, one more than the last release's on its "
               "channel; a launcher with release keys refuses one lower than it has "
               "accepted before, and with --previous one not above that manifest's is "
               "an error"},
      {.name = "--expires",
       .value = "TIME",
       .store = Text(&Invocation::expires, CheckUtcTime),
       .help = "when the manifest stops being accepted, in UTC (2027-06-30T00:00:00Z), "
               "in the future; needed with --serial"},
      {.name = "--channel",
       .value = "NAME",
       .store = Text(&Invocation::channel, CheckChannel),
       .help = "the release channel the manifest is for (default: live, named in every "
               "manifest with --serial); launchers take only the channel they follow"},
  };
}

// The patches and the compression of the compressed forms.
std::vector<Option> PatchOptions() {
  // The bounds in the help text come from the same constants as the check, so the two cannot drift
  // apart. The upper bound is also what makes the cast to int in ReleaseInfoOf lossless.
  return {
      {.name = "--patch-from",
       .value = "OLD_RELEASE_DIR",
       .store = Texts(&Invocation::patchFrom),
       .needs = "--chunks",
       .help = "an earlier release's folder: each file that differs from the one of the "
               "same path there gets a patch from it, written beside its chunk index, so "
               "that players who have that release fetch only the patch; may be given "
               "more than once"},
      {.name = "--compression-level",
       .value = "N",
       .store = Number(&Invocation::compressionLevel, kZstdLeastLevel, kZstdMostLevel),
       .help = "the zstd level of the compressed forms and patches, from " +
               std::to_string(kZstdLeastLevel) + " (fastest) to " + std::to_string(kZstdMostLevel) +
               " (default " + std::to_string(kDefaultCompressionLevel) +
               "); compression runs on all "
               "cores"},
  };
}

// The launcher offered with the release.
std::vector<Option> LauncherOptions() {
  // The options form a chain: --launcher names --launcher-version as its companion, and that one
  // names --launcher-base-url, so the entry does not end up without a version or an address.
  return {
      {.name = "--launcher",
       .value = "DIR",
       .store = Text(&Invocation::launcherDir),
       .with = "--launcher-version",
       .help = "adds a \"launcher\" entry offering the launcher builds in DIR (outside "
               "RELEASE_DIR): one folder per platform, linux-x64 and windows-x64, each "
               "holding that platform's files as they lie in a launcher's folder. Older "
               "launchers of a signed release put them in place of their own files. "
               "Each platform's tarnquill-launcher must be there: an executable x86-64 "
               "ELF program for linux-x64 that answers V to --version (run when tqctl "
               "runs on Linux), a 64-bit windowed .exe whose version resource says V "
               "for windows-x64; tqctl beside it is checked the same way"},
      {.name = "--launcher-version",
       .value = "V",
       .store = Text(&Invocation::launcherVersion, CheckVersion),
       .with = "--launcher-base-url",
       .help = "the version of the launcher in DIR, dotted whole numbers (0.2.0); only "
               "launchers of a lower version take it"},
      {.name = "--launcher-base-url",
       .value = "URL",
       .store = Text(&Invocation::launcherBaseURL, CheckBaseURL),
       .help = "address DIR is served under; each launcher file's address is URL, "
               "\"/\", its platform, \"/\" and its path"},
      {.name = "--allow-missing-platform",
       .store = Flag(&Invocation::allowMissingPlatform),
       .help = "lets the launcher entry leave out linux-x64 or windows-x64 (whose players "
               "then keep the launcher they have); without it that is an error"},
  };
}

// Declares the command that RunPublish carries out. --release, --rollback and --upload alone are
// different ways to use it, so none of them can be marked as required; --key is the one option
// that is.
CommandSpec PublishCommand() {
  // There is no --launcher-base-url here, unlike in the manifest command: the builds go under
  // SITE_DIR/launcher/V, so their place follows from the site's. For the same reason
  // --launcher-version names no companion. --patch-releases accepts 0, which turns patches off.
  return {
      .name = "publish",
      .operand = {.name = "SITE_DIR", .noun = "folder", .field = &Invocation::dir},
      .help =
          "Writes the next release into SITE_DIR, the folder the hosts serve (each "
          "version's files under files/ and forms/, launcher builds under launcher/, every "
          "manifest under history/, the channels' manifests at its top), and, with --upload, "
          "puts it on each host with rclone: the new files first, then "
          "the signature file (with the lines of the new manifest and of the live one), "
          "then the manifest, so that no launcher ever reads a manifest without its "
          "signature; then checks each host as verify does. The release gets the "
          "next serial of its channel, the removals since the live release, patches from "
          "the channel's last releases, the live release's mirrors, launcher entry and "
          "news unless given anew, and is signed with --key. Files already in the site "
          "(by SHA-256) keep their address and forms. Without --upload it says what to "
          "upload in which order; --upload alone (no --release or --rollback) puts the "
          "site's release, as it stands, on the hosts: what finishes a failed upload.",
      .options =
          {
              {.name = "--release",
               .value = "DIR",
               .store = Text(&Invocation::releaseDir),
               .help = "the release's folder (as the manifest command takes it), outside SITE_DIR"},
              {.name = "--version",
               .value = "VERSION",
               .store = Text(&Invocation::version),
               .help = "the release's version, a folder name in the site; a version published "
                       "before may only be published again with the same files"},
              {.name = "--rollback",
               .store = Flag(&Invocation::rollback),
               .help = "publishes the release that came before the live one again, under the "
                       "next serial (launchers refuse a lower one), with a news item saying so; "
                       "players' files of the withdrawn release are replaced or removed"},
              {.name = "--key",
               .value = "KEY_FILE",
               .store = Texts(&Invocation::keyFiles),
               .required = true,
               .help = "a key file that keygen wrote, to sign with; may be given more than once "
                       "(during a rotation: the old key and the new one)"},
              {.name = "--channel",
               .value = "NAME",
               .store = Text(&Invocation::channel, CheckChannel),
               .help = "the channel (default live, at SITE_DIR/manifest.json; another at "
                       "SITE_DIR/manifest-NAME.json)"},
              {.name = "--base-url",
               .value = "URL",
               .store = Text(&Invocation::baseURL, CheckBaseURL),
               .help = "the http(s) address SITE_DIR is served under; needed for the first "
                       "release, later carried over"},
              {.name = "--mirror",
               .value = "URL",
               .store = Texts(&Invocation::mirrors, CheckBaseURL),
               .help = "another host's address of the same tree, in place of the live "
                       "release's mirrors; may be given more than once"},
              {.name = "--no-mirrors",
               .store = Flag(&Invocation::noMirrors),
               .help = "drops the live release's mirrors"},
              {.name = "--offer-channel",
               .value = "'NAME URL TITLE'",
               .store = Texts(&Invocation::channelOffers, CheckChannelOffer),
               .help = "a channel players may choose in the window besides the live one, as "
                       "the manifest command takes it, in place of the live release's; may be "
                       "given more than once"},
              {.name = "--upload",
               .value = "REMOTE:PATH",
               .store = Texts(&Invocation::uploads),
               .help = "where rclone puts SITE_DIR for a host (as rclone names it: r2:bucket/"
                       "releases, sftp-host:/srv/www); once per host, in the order of "
                       "--base-url and the mirrors"},
              {.name = "--expires-in",
               .value = "DURATION",
               .store = Text(&Invocation::expiresIn, CheckDuration),
               .help = "how long launchers accept the release: hours, days or weeks (12h, 90d, "
                       "8w; default " +
                       std::string(kDefaultExpiresIn) + "); publish again to renew it"},
              {.name = "--news",
               .value = "FILE",
               .store = Text(&Invocation::newsFile),
               .help =
                   "the news, as the manifest command takes it; without it, the live release's"},
              {.name = "--published-at",
               .value = "TEXT",
               .store = Text(&Invocation::publishedAt),
               .help = "free-form publication date (default: today, YYYY-MM-DD)"},
              {.name = "--patch-releases",
               .value = "N",
               .store = Number(&Invocation::patchReleases, 0, 100),
               .help = "how many of the channel's last releases each changed file gets a patch "
                       "from (default " +
                       std::to_string(kDefaultPatchReleases) + "; 0: none)"},
              {.name = "--compression-level",
               .value = "N",
               .store = Number(&Invocation::compressionLevel, kZstdLeastLevel, kZstdMostLevel),
               .help = "the zstd level of the compressed forms and patches (default " +
                       std::to_string(kDefaultCompressionLevel) + ")"},
              {.name = "--launcher",
               .value = "DIR",
               .store = Text(&Invocation::launcherDir),
               .with = "--launcher-version",
               .help = "a new launcher entry from the builds in DIR, as the manifest command "
                       "takes it, published under SITE_DIR/launcher/V; without it, the live "
                       "release's entry"},
              {.name = "--launcher-version",
               .value = "V",
               .store = Text(&Invocation::launcherVersion, CheckVersion),
               .help = "the version of the launcher in DIR, above the live release's launcher"},
              {.name = "--allow-missing-platform",
               .store = Flag(&Invocation::allowMissingPlatform),
               .needs = "--launcher",
               .help = "offers the launcher even when DIR has no build of a platform (a note "
                       "names it)"},
          },
      .run = RunPublish};
}

// Puts the option groups together in the order of Joined's list. The groups are separate functions
// only to keep each subject readable; all of them store into the same Invocation that RunManifest
// reads.
CommandSpec ManifestCommand() {
  return {.name = "manifest",
          .operand = {.name = "RELEASE_DIR", .noun = "folder", .field = &Invocation::dir},
          .help =
              "Prints the release manifest (JSON) for every regular file under RELEASE_DIR, "
              "sorted by path. Symbolic links and system clutter (.DS_Store, Thumbs.db, "
              "desktop.ini) are left out with a note. An empty RELEASE_DIR is an error, and so is "
              "anything written inside it (the manifest, the chunk indexes), which the next "
              "publish would ship. A summary line (files, total size, version) goes to standard "
              "error.",
          .options = Joined({PublishOptions(), ServingOptions(), SigningOptions(), PatchOptions(),
                             LauncherOptions()}),
          .run = RunManifest};
}

// The options `update` and `repair` share.
std::vector<Option> UpdateRunOptions() {
  // An option left out must stay distinguishable from one that was given, because the settings
  // decide in its place. That is why --parallel starts at 1 and --limit-rate at 0: UpdateOptionsOf
  // takes 0 and a negative number as "not given".
  return {
      {.name = "--manifest-url",
       .value = "URL",
       .store = Text(&Invocation::manifestURL, CheckAddress),
       .help = "the manifest to use; without it: $TQ_MANIFEST_URL, else the manifestUrl "
               "of GAME_DIR/TarnquillD2/launcher-config.json, else the built-in "
               "addresses, tried in turn"},
      {.name = "--public-key",
       .value = "KEY",
       .store = ReleaseKeys(&Invocation::releaseKeys),
       .help = "a release key (as keygen prints it) to check the manifest's signature "
               "(URL.sig) with, in place of the built-in ones; may be given more than "
               "once"},
      {.name = "--channel",
       .value = "NAME",
       .store = Text(&Invocation::channel, CheckChannel),
       .help = "the release channel to follow; without it: the channel of "
               "GAME_DIR/TarnquillD2/launcher-config.json, else live"},
      {.name = "--parallel",
       .value = "N",
       .store = Number(&Invocation::parallel, 1, kMostParallelDownloads),
       .help = "the most transfers (files, requests for packs) under way at once, from "
               "1 (one file after another) to " +
               std::to_string(kMostParallelDownloads) +
               ", within 32 MiB in flight; without it: the parallelDownloads of "
               "GAME_DIR/TarnquillD2/launcher-config.json, else " +
               std::to_string(kDefaultParallelDownloads)},
      {.name = "--limit-rate",
       .value = "KBPS",
       .store = Number(&Invocation::limitRate, 0, kMostKBps),
       .help = "the most kilobytes (1,000 bytes) a second to download, all files "
               "together, 0 for no limit; without it: the maxDownloadKBps of "
               "GAME_DIR/TarnquillD2/launcher-config.json, else none"},
  };
}

// Shares its options with the repair command through UpdateRunOptions, so an option added there
// reaches both and has to make sense for both.
CommandSpec UpdateCommand() {
  return {.name = "update",
          .operand = {.name = "GAME_DIR", .noun = "folder", .field = &Invocation::dir},
          .help =
              "Brings the mod folder GAME_DIR/TarnquillD2 in line with the release manifest, as "
              "the launcher's \"Check Updates\" does. Progress goes to standard error, the result "
              "(JSON) to standard output. Ctrl-C stops the run cleanly. When a signed release "
              "offers a newer launcher and this tqctl was installed beside the launcher (in a "
              "folder that holds tarnquill-launcher, outside any build tree), tqctl then "
              "replaces its own files and the launcher's with that one's once its programs "
              "answer the new version, and says so on standard error; elsewhere (such as "
              "build/tools/) it leaves its folder alone.",
          .options = UpdateRunOptions(),
          .run = RunUpdateCommand};
}

// Differs from the update command only in its texts and in the run function, which sets the repair
// flag for the same run.
CommandSpec RepairCommand() {
  return {.name = "repair",
          .operand = {.name = "GAME_DIR", .noun = "folder", .field = &Invocation::dir},
          .help =
              "Repairs the mod folder GAME_DIR/TarnquillD2 as the launcher's \"Repair\" does: "
              "an update that also removes the files earlier updates installed and the release "
              "no longer lists, when they are as they were installed (files the launcher never "
              "installed are never touched). The result (JSON) lists the files fetched again "
              "(\"fixed\") and removed (\"removed\"); each is in the support log too.",
          .options = UpdateRunOptions(),
          .run = RunRepairCommand};
}

// Takes no options: the folder is all that ValidateD2Dir needs.
CommandSpec ValidateCommand() {
  return {.name = "validate",
          .operand = {.name = "DIR", .noun = "folder", .field = &Invocation::dir},
          .help =
              "Checks that DIR holds the retail Diablo II: LoD archives and prints the result "
              "(JSON).",
          .run = RunValidate};
}

// The operand is not required, so RunProbe may find the host empty and uses the built-in one then.
// The port range leaves out 0, which is no port to connect to, and the time limit goes up to
// 600000 ms, ten minutes.
CommandSpec ProbeCommand() {
  return {.name = "probe",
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
          .run = RunProbe};
}

// Has no option to overwrite a file, in keeping with RunKeygen, which refuses an existing one: a
// replaced private key could not be brought back.
CommandSpec KeygenCommand() {
  return {.name = "keygen",
          .operand = {.name = "KEY_FILE", .noun = "file", .field = &Invocation::file},
          .help =
              "Makes a new release signing key, writes it to KEY_FILE (readable by its owner "
              "only; an existing file is never overwritten) and prints its public key, the line "
              "that TQ_RELEASE_PUBLIC_KEYS and --public-key take.",
          .run = RunKeygen};
}

// --key may be repeated, and the number given decides the form of the output: RunSign adds key ids
// as soon as there is more than one.
CommandSpec SignCommand() {
  return {.name = "sign",
          .operand = {.name = "FILE", .noun = "file", .field = &Invocation::file},
          .help =
              "Prints the signatures of FILE's exact bytes, one line per key (upload them as "
              "the manifest's address with \".sig\" added to its path). FILE must be a release "
              "manifest with a serial, as manifest --serial and renew write one. With several "
              "keys each line names its key's id; one key writes one line without it, which "
              "launchers from before key ids read too. A launcher takes the release when one "
              "of the signatures is by a key it trusts.",
          .options = {{.name = "--key",
                       .value = "KEY_FILE",
                       .store = Texts(&Invocation::keyFiles),
                       .required = true,
                       .help = "a key file that keygen wrote; may be given up to " +
                               std::to_string(kMaxSignatureLines) +
                               " times (during a rotation: the old key and the new one)"},
                      {.name = "--allow-no-serial",
                       .store = Flag(&Invocation::allowNoSerial),
                       .help = "signs a manifest without a serial too, which every launcher with "
                               "release keys refuses"}},
          .run = RunSign};
}

// One operand takes either an address or a file, so it is stored as source without a check here,
// and InspectRelease tells the two apart.
CommandSpec InspectCommand() {
  return {.name = "inspect",
          .operand = {.name = "URL_OR_FILE", .noun = "manifest", .field = &Invocation::source},
          .help =
              "Shows a release: its version, channel, serial and expiry, who signed it (each "
              "signature's key id, whether that key is trusted and whether the signature "
              "matches), its files with their sizes and what else each has (chunks), its "
              "removals and news. URL_OR_FILE is the manifest's address, fetched as a launcher "
              "does, or a manifest file, its signatures read from FILE.sig.",
          .options =
              {
                  {.name = "--public-key",
                   .value = "KEY",
                   .store = ReleaseKeys(&Invocation::releaseKeys),
                   .help = "a key to trust, in place of the built-in ones; may be given more than "
                           "once"},
                  {.name = "--json",
                   .store = Flag(&Invocation::json),
                   .help = "prints the report as JSON: the manifest, the signers and the total "
                           "size"},
              },
          .run = RunInspect};
}

// The operand uses .fields, a list, where the other commands use .field, so that several addresses
// can be given. Their form is checked in RunVerify.
CommandSpec VerifyCommand() {
  return {.name = "verify",
          .operand = {.name = "URL", .noun = "address", .fields = &Invocation::addresses},
          .help =
              "Checks a published release as players meet it. Each manifest address URL is "
              "checked as a launcher checks it (signature, expiry and channel), and must hold "
              "the same release (serial, version, files) as the first one that passes; then, "
              "on the release's own host and on every mirror, each file and each of its forms "
              "(chunk index, frames file, whole stream, patches) must answer with its listed "
              "size (asking for one byte). One line per address and per file on each host goes "
              "to standard output; the exit status is 1 when anything failed.",
          .options =
              {
                  {.name = "--public-key",
                   .value = "KEY",
                   .store = ReleaseKeys(&Invocation::releaseKeys),
                   .help = "a release key, in place of the built-in ones; may be given more than "
                           "once (without any, the signature is not checked)"},
                  {.name = "--channel",
                   .value = "NAME",
                   .store = Text(&Invocation::channel, CheckChannel),
                   .help = "the channel a launcher follows (default live)"},
                  {.name = "--deep",
                   .store = Flag(&Invocation::deep),
                   .help = "downloads everything: each file must have its SHA-256, each chunk "
                           "index must describe its file, the frames file and the whole stream "
                           "must decode to the file, and each patch must have its own SHA-256"},
                  {.name = "--patch-from",
                   .value = "OLD_RELEASE_DIR",
                   .store = Texts(&Invocation::patchFrom),
                   .needs = "--deep",
                   .help = "an earlier release's folder: with --deep, each patch made from a "
                           "file there (of the same path and the patch's old SHA-256) is "
                           "decoded against it and must make the new file; may be given more "
                           "than once"},
              },
          .run = RunVerify};
}

// Both --serial and --expires are required, since renewing means replacing exactly these two. The
// range of --serial can only ask for 1 or more; whether it is above the manifest's own cannot be
// told before the file is read.
CommandSpec RenewCommand() {
  return {.name = "renew",
          .operand = {.name = "MANIFEST", .noun = "file", .field = &Invocation::file},
          .help =
              "Prints the same release with a new serial and expiry time, to be signed again "
              "and uploaded with its new signature: what keeps a release that has not changed "
              "alive. Needs only the manifest, not the release folder.",
          .options =
              {
                  {.name = "--serial",
                   .value = "N",
                   .store = Number(&Invocation::serial, 1, std::numeric_limits<int64_t>::max()),
                   .required = true,
                   .with = "--expires",
                   .help = "the new serial, above the manifest's"},
                  {.name = "--expires",
                   .value = "TIME",
                   .store = Text(&Invocation::expires, CheckUtcTime),
                   .required = true,
                   .help = "the new expiry time, in UTC and in the future"},
                  {.name = "--output",
                   .value = "FILE",
                   .store = Text(&Invocation::outputFile),
                   .help = "writes the manifest to FILE (whole, or not at all; MANIFEST itself "
                           "too) instead of standard output"},
              },
          .run = RunRenew};
}

}  // namespace

// The table is built on the first call and lives until the program ends. The span returned and the
// command pointer that Main gets from parsing point into it, so it must stay static and must not
// change afterwards.
std::span<const CommandSpec> Commands() {
  static const std::vector<CommandSpec> commands = {
      PublishCommand(),  ManifestCommand(), UpdateCommand(), RepairCommand(),
      ValidateCommand(), ProbeCommand(),    KeygenCommand(), SignCommand(),
      InspectCommand(),  VerifyCommand(),   RenewCommand()};
  return commands;
}

// Returns the exit status and leaves ending the process to the caller. A command line that does
// not parse gives kExitUsage, so scripts can tell a wrong call from a command that failed.
int Main(std::span<const std::string> args) {
  auto line = ParseArgs(Commands(), args);
  if (!line) {
    // The message may repeat an argument as it was typed, so control characters are escaped before
    // it reaches the terminal.
    Err("tqctl: " + EscapeControls(line.error().message()) + "\n" + UsageLine(Commands()) + "\n");
    return kExitUsage;
  }
  switch (line->ask) {
    case CommandLine::Ask::Help:
      // The command is null when help was asked for without naming one; the general text is
      // printed then. Help goes to standard output, since here it is the result asked for, while
      // the usage line after a mistake goes to standard error.
      Out(line->command ? CommandHelp(*line->command) : HelpText(Commands()));
      return kExitOK;
    // The address of the mark is moved on by the length of its prefix, so what is printed begins
    // right after the prefix and runs to the end of the mark. Change the prefix and the mark
    // together, or the version would come out cut or with a piece of the prefix.
    case CommandLine::Ask::Version:
      // Printed from the mark, which keeps the mark in the program's file.
      Out(std::string(kLauncherVersionMark + std::string_view(kVersionMarkPrefix).size()) + "\n");
      return kExitOK;
    // The swap is settled first, so the command works with program files of one version. Help and
    // version do not touch the disk for this.
    case CommandLine::Ask::Run: SettleLauncherSwap(); return line->command->run(line->inv);
  }
  // Each of the cases above returns, so this is reached only with a value outside them. It also
  // gives every path through the function a return value.
  return kExitUsage;
}

}  // namespace tq::cli
