/*
 * Turns the command line of a publish into a release in the site folder and, when asked, on its
 * hosts. RunPublish refuses contradictory options, fills a PublishPlan from the options and the
 * channel's live manifest, builds a request from both and lets PublishToSite write the site. It
 * then either prints the upload order or has Upload push files, signature file and manifest in
 * separate passes over the hosts and check the result. The site is written before a host is
 * touched, so a failed upload can be taken up again by a run with only --upload.
 */
#include "tools/publish.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "release/channel.h"
#include "release/manifest_rules.h"
#include "release/publisher.h"
#include "release/signature_file.h"
#include "release/site_publish.h"
#include "tools/console.h"
#include "tools/key_files.h"
#include "tools/launcher_entry.h"
#include "tools/news_file.h"
#include "tools/progress_view.h"
#include "tools/release_report.h"
#include "tools/site_upload.h"
#include "tools/tqctl.h"
#include "tools/verify.h"
#include "update/fetch_manifest.h"
#include "update/limits.h"
#include "update/update_run.h"

namespace tq::cli {
namespace {

using std::chrono::hours;

// Both bounds are themselves accepted without a warning: ExpiryConcern speaks up below 7 days and
// above 730.
constexpr std::chrono::seconds kShortestExpiry = hours(24 * 7);
constexpr std::chrono::seconds kLongestExpiry = hours(24 * 365 * 2);

// What a publish is asked for, with everything the site carries over made plain.
struct PublishPlan {
  std::string channel;
  std::string manifestName;
  // Empty while the site has no manifest for the channel; otherwise the source of the address and
  // mirrors that the options leave out.
  std::optional<SiteManifest> live;
  // Not empty once Plan has succeeded.
  std::string baseURL;
  // The order counts: --upload options are given for the base address first, then for the mirrors
  // in this order.
  std::vector<std::string> mirrors;
  // They go into the publish request, and their public halves check the hosts after an upload.
  std::vector<PrivateKey> keys;
  std::string rclone;  // Empty: no upload.
};

int UsageError(const std::string& what) {
  Err("tqctl: " + EscapeControls(what) + "\n" + UsageLine(Commands()) + "\n");
  return kExitUsage;
}

// What the command line asks for that cannot be: nothing to do, or two things at once.
std::optional<std::string> Misuse(const Invocation& inv) {
  // The checks build on each other. Once these two have passed, a run with neither --release nor
  // --rollback is sure to have an --upload, which RunPublish relies on for its upload-only branch.
  if (inv.rollback && !inv.releaseDir.empty())
    return "publish takes --release DIR (a new release) or --rollback, not both";
  if (!inv.rollback && inv.releaseDir.empty() && inv.uploads.empty())
    return "publish needs --release DIR (a new release), --rollback (the one before the live "
           "one), or --upload (the site's release, as it stands, onto its hosts)";
  if (!inv.releaseDir.empty() && inv.version.empty()) return "--release needs --version";
  // Catches --version beside --rollback too, since a rollback has no release folder at this point.
  if (inv.releaseDir.empty() && !inv.version.empty())
    return "--version names the release of --release";
  if (inv.noMirrors && !inv.mirrors.empty()) return "--no-mirrors and --mirror exclude each other";
  return std::nullopt;
}

// Settles what the options leave open and finds what can stop the run while the site is still
// unwritten. An option wins over the live manifest, and the live manifest over nothing.
Result<PublishPlan> Plan(const Invocation& inv) {
  PublishPlan plan;
  plan.channel = inv.channel.empty() ? std::string(kLiveChannel) : inv.channel;
  plan.manifestName = SiteManifestName(plan.channel);
  plan.keys = TQ_TRY(ReadKeyFiles(inv.keyFiles));
  // A failed read ends Plan with its error; a site without a manifest for the channel is no error
  // and leaves live empty.
  if (auto live = TQ_TRY(ReadLiveManifest(inv.dir, plan.channel))) plan.live = std::move(*live);
  plan.baseURL = !inv.baseURL.empty() ? inv.baseURL : plan.live ? plan.live->manifest.BaseURL : "";
  // Reached on a first publish without --base-url, and also when the live manifest has an empty
  // address.
  if (plan.baseURL.empty())
    return Fail("the site holds no release of the " + Quote(plan.channel) +
                    " channel that names its address yet: give --base-url, the address the "
                    "site folder is served under (the launcher's manifest address without " +
                    plan.manifestName + ")",
                ErrorKind::Refused);
  // --mirror replaces the live list as a whole rather than adding to it, so a mirror to keep has
  // to be named again.
  plan.mirrors = inv.noMirrors          ? std::vector<std::string>{}
                 : !inv.mirrors.empty() ? inv.mirrors
                 : plan.live            ? plan.live->manifest.Mirrors
                                        : std::vector<std::string>{};
  // A base address with two mirrors makes 3 hosts, so either no --upload or exactly 3 are
  // accepted.
  const size_t hosts = 1 + plan.mirrors.size();
  if (!inv.uploads.empty() && inv.uploads.size() != hosts)
    return Fail("--upload is given " + std::to_string(inv.uploads.size()) +
                    " time(s), but the release has " + std::to_string(hosts) +
                    " host(s) (the base address and " + std::to_string(plan.mirrors.size()) +
                    " mirror(s)); give one --upload per host, in the order of the base address "
                    "and the mirrors",
                ErrorKind::Refused);
  // Looked up here so that a machine without rclone fails before the release is written, not
  // between writing and uploading.
  if (!inv.uploads.empty()) {
    const auto rclone = FindProgram("rclone");
    if (!rclone)
      return Fail(
          "--upload needs rclone, which is not on PATH (Debian: apt install rclone); "
          "without --upload, publish writes the site and says what to upload in "
          "which order",
          ErrorKind::NotFound);
    plan.rclone = *rclone;
  }
  return plan;
}

// One line redrawn in place on a terminal; elsewhere a line at each tenth of the work.
class PublishProgress {
 public:
  explicit PublishProgress(bool terminal) : terminal_(terminal) {}

  void Show(const DescribeProgress& p) {
    // With no bytes to compress the percent stays 0 instead of dividing by zero. Integer division
    // rounds down, so 100 appears only when all the bytes are done.
    const int64_t percent = p.bytes > 0 ? p.bytesDone * 100 / p.bytes : 0;
    const auto now = ProgressView::Clock::now();
    if (terminal_) {
      // Skips draws that come too soon, except once all files are done, so that the final count is
      // seen.
      if (p.filesDone < p.files && now - last_ < ProgressView::kRedrawInterval) return;
      last_ = now;
      // The \r goes back to the start of the line and the closing escape sequence clears to its
      // end, so a shorter text leaves no tail of a longer one.
      Err("\rtqctl: compressing " + std::to_string(percent) + "% (" + std::to_string(p.filesDone) +
          " of " + std::to_string(p.files) + " files)\x1b[K");
      open_ = true;
      return;
    }
    // Tenths already told are skipped, and since the count starts at 0, so is all below 10%. With
    // 9, 23, 27 and 41 percent in turn, lines appear for 23 and 41 only.
    if (p.bytes == 0 || percent / 10 == shownTenth_) return;
    shownTenth_ = percent / 10;
    Err("tqctl: compressing " + std::to_string(percent) + "% (" + std::to_string(p.filesDone) +
        " of " + std::to_string(p.files) + " files, " +
        FormatSize(static_cast<double>(p.bytesDone)) + " of " +
        FormatSize(static_cast<double>(p.bytes)) + ")\n");
  }
  // Ends the line only if one was drawn on a terminal; a second call writes nothing.
  void Finish() {
    if (open_) Err("\n");
    open_ = false;
  }

 private:
  bool terminal_;
  bool open_ = false;
  int64_t shownTenth_ = 0;
  ProgressView::Clock::time_point last_{};
};

// "from 1.2.0: 410.9 KiB (2 patches, 1 whole file)", at most: a changed file's chunks
// may cost less than its whole form.
std::string FetchLine(const PlayerFetch& f) {
  // Two patches and one whole file give "2 patches, 1 whole file"; the comma appears only when
  // both kinds are there.
  std::string how;
  if (f.patches > 0) how = std::to_string(f.patches) + (f.patches == 1 ? " patch" : " patches");
  if (f.whole > 0)
    how += (how.empty() ? "" : ", ") + std::to_string(f.whole) +
           (f.whole == 1 ? " whole file" : " whole files");
  if (how.empty()) how = "the manifest only";
  // An empty version stands for a player who has no release yet.
  return (f.version.empty() ? "a fresh install: " : "from " + f.version + ": ") +
         FormatSize(static_cast<double>(f.bytes)) + " (" + how + ")";
}

void ShowPublication(const SitePublication& done, const Invocation& inv) {
  const Manifest& m = done.published.manifest;
  std::string text = "published   " + EscapeControls(m.Version) + ", serial " +
                     std::to_string(m.Serial) + " on the " + Quote(ChannelOf(m)) +
                     " channel, expires " + m.Expires + "\n";
  if (!done.withdrawn.empty()) text += "withdraws   " + EscapeControls(done.withdrawn) + "\n";
  // Absent when the publish replaced no release; the removed files are then not mentioned either.
  if (done.replaced)
    text += "replaces    " + EscapeControls(done.replaced->Version) + " (serial " +
            std::to_string(done.replaced->Serial) + "); " + std::to_string(m.Removed.size()) +
            " file(s) removed from players' folders\n";
  text += "wrote       " + std::to_string(done.newFiles.size()) + " new file(s), " +
          FormatSize(static_cast<double>(done.newBytes)) + ", into " + EscapeControls(inv.dir) +
          "\n";
  // Only the first row carries the label; the others are indented by its twelve columns so that
  // the entries line up.
  for (size_t i = 0; i < done.fetches.size(); ++i)
    text += std::string(i == 0 ? "fetches     " : "            ") +
            EscapeControls(FetchLine(done.fetches[i])) + "\n";
  Out(text);
}

// The release the hosts serve after the upload, checked as `tqctl verify` checks it:
// every host's manifest, with the serial just published, and every file and form on
// every host. Of the files, only those that failed are shown, and the last line.
int VerifyHosts(const PublishPlan& plan, const std::vector<std::string>& hosts, int64_t serial) {
  VerifyRequest request{.addresses = {}, .keys = {}, .channel = plan.channel, .serial = serial};
  // Slashes at the end of an address are cut before one is added, so "a/b", "a/b/" and "a/b//" all
  // lead to the same manifest address.
  for (const std::string& host : hosts)
    request.addresses.push_back(host.substr(0, host.find_last_not_of('/') + 1) + "/" +
                                plan.manifestName);
  for (const PrivateKey& k : plan.keys) request.keys.push_back(k.publicKey);
  CancelContext stop;
  // Drops the ok lines except those about a manifest. It matches the text VerifyRelease writes,
  // padding included, so a change of wording there has to be made here as well.
  const auto shown = [](std::string_view line) {
    if (!line.starts_with("ok          ") || line.starts_with("ok          manifest at "))
      Out(line);
  };
  return VerifyRelease(stop, NewUpdateClient(), request, shown, Err);
}

// Works in passes over all the hosts rather than host by host, and stops at the first failure.
// Returns the exit status of the final check.
int Upload(const Invocation& inv, const PublishPlan& plan, const SiteUpload& upload,
           int64_t serial) {
  std::vector<std::string> hosts{plan.baseURL};
  hosts.insert(hosts.end(), plan.mirrors.begin(), plan.mirrors.end());
  const std::string again = "; the site holds the release: run tqctl publish " + inv.dir +
                            " --upload ... again (with the same hosts) to finish";
  // Every host holds the new files before any host's manifest names them: a launcher
  // that reads one host's manifest may fetch from the others.
  for (const std::string& remote : inv.uploads) {
    Err("tqctl: uploading the new files to " + remote + "\n");
    // A failure here comes before any manifest has been switched, so the hosts still name the
    // release they had.
    if (auto copied = UploadNewFiles(plan.rclone, upload, remote); !copied)
      return Failed(copied.error().message() + again);
  }
  // The signature file goes ahead of the manifest, so that a host does not show the new manifest
  // before its signature.
  for (const std::string& remote : inv.uploads) {
    Err("tqctl: switching " + remote + " to the new signature file\n");
    if (auto switched = SwitchSignatureFile(plan.rclone, upload, remote); !switched)
      return Failed(switched.error().message() + again);
  }
  // One pause after the last signature switch gives each host at least this long between its
  // signature file and its manifest.
  std::this_thread::sleep_for(kSwitchSettle);
  for (const std::string& remote : inv.uploads) {
    Err("tqctl: switching " + remote + " to the new manifest\n");
    // A failure partway leaves earlier hosts on the new manifest and later ones on the old; the
    // new files are on all of them by then.
    if (auto switched = SwitchManifest(plan.rclone, upload, remote); !switched)
      return Failed(switched.error().message() + again);
  }
  Err("tqctl: checking every host\n");
  return VerifyHosts(plan, hosts, serial);
}

// Adds to the plan what only a publish needs: news, channel offers, the launcher, expiry and
// compression. An error here still leaves the site as it was.
Result<SitePublishRequest> Request(const Invocation& inv, const PublishPlan& plan) {
  SitePublishRequest req{.siteDir = inv.dir, .channel = plan.channel};
  req.releaseDir = inv.releaseDir;
  req.version = inv.version;
  req.publishedAt = inv.publishedAt;
  if (!inv.newsFile.empty()) {
    // The news travels in the manifest, which launchers read up to its limit.
    const std::string text =
        TQ_TRY_WRAP("reading news", fs::ReadFile(inv.newsFile, kManifestLimit));
    req.news = TQ_TRY_WRAP("news file " + inv.newsFile, ParseNewsFile(text));
  }
  req.baseURL = plan.baseURL;
  req.mirrors = plan.mirrors;
  // Without offers the field stays unset, which is not the same as a list with nothing in it.
  if (!inv.channelOffers.empty()) {
    req.channels.emplace();
    for (const std::string& offer : inv.channelOffers)
      req.channels->push_back(TQ_TRY(ParseChannelOffer(offer)));
  }
  if (!inv.launcherDir.empty()) {
    req.launcherDir = inv.launcherDir;
    // The launcher's address is built from the plan's base address, its site folder and its
    // version. The previous manifest is passed as a pointer into the plan, which therefore has to
    // live through the call.
    req.launcher = TQ_TRY(
        LauncherEntry({.dir = inv.launcherDir,
                       .version = inv.launcherVersion,
                       .baseURL = ReleaseFileURL(plan.baseURL, std::string(kSiteLauncherFolder) +
                                                                   "/" + inv.launcherVersion),
                       .allowMissingPlatform = inv.allowMissingPlatform,
                       .signedRelease = true,
                       .previous = plan.live ? &plan.live->manifest : nullptr,
                       .previousName = plan.manifestName + " (the live one)"}));
  }
  req.rollback = inv.rollback;
  req.now = CurrentUtcSecond();
  req.expiresIn = *ParseDuration(inv.expiresIn.empty() ? kDefaultExpiresIn : inv.expiresIn);
  req.patchReleases = static_cast<int>(inv.patchReleases);
  req.compression.level = static_cast<int>(inv.compressionLevel);
  req.keys = plan.keys;
  return req;
}

}  // namespace

// The default of 90 days falls between the bounds and gives ""; 6 days gives the first text and
// 731 days the second.
std::string ExpiryConcern(std::chrono::seconds left) {
  if (left < kShortestExpiry)
    return "the release expires in under a week: launchers refuse it from then on, so renew "
           "it (publish again) before that";
  if (left > kLongestExpiry)
    return "the release expires in more than two years: a copy of it (a stale mirror, an "
           "old download) stays installable that long; 90 days and a renewal are safer";
  return "";
}

int RunPublish(const Invocation& inv) {
  // Checked before a key or the site is read, and the only failure here that also prints the usage
  // line.
  if (auto misuse = Misuse(inv)) return UsageError(*misuse);
  auto plan = Plan(inv);
  if (!plan) return Failed(plan.error().message());
  if (inv.releaseDir.empty() && !inv.rollback) {
    // Only an upload of the site as it stands: what a failed upload left to do.
    if (!plan->live)
      return Failed("the site holds no manifest of the " + Quote(plan->channel) +
                    " channel to upload");
    // No publish ran in this call, so there is no list of new files, and the hosts are checked
    // against the live manifest's serial.
    const SiteUpload upload{.siteDir = inv.dir, .manifestName = plan->manifestName, .newFiles = {}};
    return Upload(inv, *plan, upload, plan->live->manifest.Serial);
  }
  auto req = Request(inv, *plan);
  if (!req) return Failed(req.error().message());
  // Only a warning: the publish goes on with the expiry as asked.
  if (const std::string concern = ExpiryConcern(req->expiresIn); !concern.empty()) Warn(concern);
  PublishProgress progress(IsTerminal(StdStream::Err));
  // The callback refers to the local progress object, which has to outlive the PublishToSite call.
  req->progress = [&](const DescribeProgress& p) { progress.Show(p); };
  auto done = PublishToSite(*req);
  // Comes before the result is looked at, so that an error message does not land on the open
  // progress line.
  progress.Finish();
  if (!done) return Failed(done.error().message());
  for (const std::string& note : done->notes) Err("tqctl: " + EscapeControls(note) + "\n");
  ShowPublication(*done, inv);
  const SiteUpload upload{
      .siteDir = inv.dir, .manifestName = plan->manifestName, .newFiles = done->newFiles};
  // Without --upload the work ends at the site folder; the order is printed because whoever copies
  // the files has to keep to it.
  if (inv.uploads.empty()) {
    Out("upload      to every host, in this order:\n" + UploadOrder(upload) +
        "            (or run publish with --upload REMOTE:PATH, once per host, to let rclone "
        "do it)\n");
    return kExitOK;
  }
  return Upload(inv, *plan, upload, done->published.manifest.Serial);
}

}  // namespace tq::cli
