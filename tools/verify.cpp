#include "tools/verify.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/parallel.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "platform/sha256.h"
#include "release/manifest_rules.h"
#include "release/path_rules.h"
#include "tools/progress_view.h"
#include "tools/release_report.h"
#include "tools/tqctl_args.h"
#include "update/fetch_manifest.h"
#include "update/limits.h"
#include "update/release_hosts.h"
#include "update/requests.h"

namespace tq::cli {
namespace {

// The manifest at `url` as a launcher with `keys` takes it, on `channel`.
Result<Manifest> FetchAsALauncher(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                  const std::string& url, const VerifyRequest& request) {
  FetchedManifest fetched =
      TQ_TRY(FetchManifest(ctx, std::move(client),
                           {.urls = {url},
                            .signing = request.keys.empty() ? Signing::Unsigned : Signing::Signed,
                            .releaseKeys = request.keys,
                            .channel = request.channel}));
  return std::move(fetched.manifest);
}

// How `other` differs from `first` in what names a release: "" when it does not.
std::string Differences(const Manifest& first, const Manifest& other) {
  std::vector<std::string> found;
  if (other.Serial != first.Serial)
    found.push_back("serial " + std::to_string(other.Serial) + ", not " +
                    std::to_string(first.Serial));
  if (other.Version != first.Version)
    found.push_back("version " + other.Version + ", not " + first.Version);
  if (other.Files != first.Files) {
    size_t i = 0;
    while (i < first.Files.size() && i < other.Files.size() && first.Files[i] == other.Files[i])
      ++i;
    const std::vector<ManifestFile>& longer = i < other.Files.size() ? other.Files : first.Files;
    found.push_back(other.Files.size() != first.Files.size()
                        ? std::to_string(other.Files.size()) + " files, not " +
                              std::to_string(first.Files.size())
                        : "another " + longer[i].Path);
  }
  return JoinStrings(found, "; ");
}

// A source with the addresses already checked on an earlier host left empty: a form
// kept beside the base address is the same address on every host.
FileSource Unchecked(FileSource source, std::set<std::string>& seen) {
  const auto fresh = [&](const std::string& url) { return seen.insert(url).second; };
  if (!fresh(source.url)) source.url.clear();
  if (!source.chunks.empty() && !fresh(source.chunks)) source.chunks.clear();
  if (!source.frames.empty() && !fresh(source.frames.URL)) source.frames = {};
  if (!source.zstd.empty() && !fresh(source.zstd.URL)) source.zstd = {};
  for (FilePatch& patch : source.patches)
    if (!fresh(patch.URL)) patch.URL.clear();
  return source;
}

// Launchers that ask for a compressed manifest and those that do not must get the same
// one: a compressed copy beside it (manifest.json.gz, which a server such as nginx
// sends in its place) left from an earlier release would hand the ones that ask that
// release, unsigned or refused.
Status CheckOneManifestServed(const CancelContext& ctx, HttpClient& client,
                              const std::string& url) {
  // Fetched a moment ago: a failure now is the network's, which the files' checks meet too.
  auto request = NewUpdateRequest(url, {.caching = Caching::Bypassed, .compressed = true});
  if (!request) return {};
  auto response = client.Get(ctx, *request);
  if (!response || (*response)->StatusCode() != 200) return {};
  // Sent as it is: the plain file, which is all there is to compare.
  const auto encoding = FindHeader(**response, "Content-Encoding");
  if (!encoding || AsciiLower(TrimSpace(*encoding)) == "identity") return {};
  auto asked = ReadWholeBody(**response, kManifestLimit, "manifest");
  auto plain = FetchManifestText(ctx, client, url, ManifestTransfer::Plain);
  if (!asked || !plain || *asked == *plain) return {};
  return Fail(
      "the manifest that launchers asking for it compressed get is another than the plain "
      "one: a stale compressed copy beside it (such as manifest.json.gz) or a cache "
      "holds another release; make the compressed copy again from this manifest and "
      "upload it");
}

// One run of verify: its counts and its printer.
class Verification {
 public:
  Verification(const CancelContext& stop, HttpClient& client, const VerifyRequest& request,
               const Print& out)
      : stop_(stop), client_(client), request_(request), out_(out) {}

  // Every file of `release` on each of its hosts, then the launcher's files: several at
  // once, each line printed in the list's order as soon as those before it are.
  void CheckHosts(const Manifest& release) {
    HostHealth health;
    const ReleaseHosts hosts(release, health);
    const std::vector<std::string>& prefixes = hosts.Prefixes();
    const size_t count = std::max<size_t>(prefixes.size(), 1);
    std::set<std::string> seen;
    std::vector<Item> items;
    for (size_t host = 0; host < count; ++host) {
      if (count > 1)
        items.push_back(
            Item::Heading("host        " + EscapeControls(WithoutUserInfo(prefixes[host])) + "\n"));
      for (const ManifestFile& file : release.Files) {
        const std::vector<FileSource> sources = hosts.SourcesOf(file);
        if (host < sources.size())
          items.push_back(Item::Of(file, Unchecked(sources[host], seen), file.Path));
      }
    }
    hosts_ = count;
    for (const LauncherBuild& build : release.Launcher.Platforms)
      for (const ManifestFile& file : build.Files)
        items.push_back(
            Item::Of(file, FileSource::Of(file), "launcher " + build.Platform + "/" + file.Path));
    CheckAll(items);
  }

  // The last line; the exit status.
  int Finish(size_t manifestsFailed) {
    if (stop_.Canceled()) return kExitInterrupted;
    const std::string files = std::to_string(checked_.load()) + " file(s)" +
                              (hosts_ > 1 ? " on " + std::to_string(hosts_) + " hosts" : "");
    if (failed_ > 0) {
      out_(std::to_string(failed_.load()) + " of " + files + " failed\n");
      return kExitFailed;
    }
    out_("all " + files +
         (request_.check.depth == CheckDepth::Contents ? " have their listed size and SHA-256\n"
                                                       : " answer with their listed size\n"));
    return manifestsFailed > 0 ? kExitFailed : kExitOK;
  }

 private:
  // A line of the report: a host's heading, or the check of what `source` holds of `file`
  // (`shown` names the file in its line).
  struct Item {
    std::string heading;
    const ManifestFile* file = nullptr;
    FileSource source;
    std::string shown;

    static Item Heading(std::string text) {
      Item item;
      item.heading = std::move(text);
      return item;
    }
    static Item Of(const ManifestFile& file, FileSource source, std::string shown) {
      Item item;
      item.file = &file;
      item.source = std::move(source);
      item.shown = std::move(shown);
      return item;
    }
  };

  void CheckAll(const std::vector<Item>& items) {
    std::vector<std::optional<std::string>> lines(items.size());
    std::mutex mu;
    size_t printed = 0;
    ParallelFor(
        items.size(),
        [&](size_t i) {
          std::string line = items[i].heading.empty() ? Check(items[i]) : items[i].heading;
          std::lock_guard lock(mu);
          lines[i] = std::move(line);
          for (; printed < lines.size() && lines[printed]; ++printed)
            out_(*std::exchange(lines[printed], std::string()));
        },
        kFilesCheckedAtOnce);
  }

  std::string Check(const Item& item) {
    if (stop_.Canceled()) return "";
    ++checked_;
    const ManifestFile& file = *item.file;
    const Status served = CheckServedFile(stop_, client_, file, item.source, request_.check);
    if (!served) ++failed_;
    const std::string what =
        (file.Size ? FormatSize(static_cast<double>(*file.Size)) : std::string("no size listed")) +
        (item.source.chunks.empty() ? "" : ", and its chunk index");
    return served ? "ok          " + EscapeControls(item.shown) + " (" + what + ")\n"
                  : "FAILED      " + EscapeControls(served.error().message()) + "\n";
  }

  /// How many files are asked about at once: a release of 100,000 files one after
  /// another would take a long while over a distant link.
  static constexpr size_t kFilesCheckedAtOnce = 8;

  const CancelContext& stop_;
  HttpClient& client_;
  const VerifyRequest& request_;
  const Print& out_;
  std::atomic<size_t> checked_ = 0;
  std::atomic<size_t> failed_ = 0;
  size_t hosts_ = 1;
};

}  // namespace

std::string ExpiresSoon(const Manifest& release) {
  const auto at = ParseUtcTime(release.Expires);
  const auto now = CurrentUtcSecond();
  if (!at || *at <= now || *at - now > kExpiresSoon) return "";
  return "the release expires " + TimeLeft(*at, now) + " (" + release.Expires +
         "); renew it before then (tqctl publish, or tqctl renew and tqctl sign)";
}

OldCopyFinder OldCopiesIn(std::vector<std::string> folders) {
  if (folders.empty()) return nullptr;
  return [folders = std::move(folders)](const ManifestFile& file, const FilePatch& patch) {
    for (const std::string& folder : folders) {
      // The path is the manifest's: it may name nothing outside the folder.
      auto path = SafeTargetPath(folder, file.Path);
      if (!path) continue;
      auto sha256 = FileSHA256(*path);
      if (sha256 && *sha256 == AsciiLower(TrimSpace(patch.From))) return *path;
    }
    return std::string();
  };
}

int VerifyRelease(const CancelContext& stop, std::shared_ptr<HttpClient> client,
                  const VerifyRequest& request, const Print& out, const Print& err) {
  if (request.keys.empty())
    err("tqctl: no release key given, so the signature is not checked (use --public-key)\n");
  const CancelContext ctx(CancelContext::Clock::now() + kUpdateDeadline, &stop);
  std::vector<Result<Manifest>> fetched;
  std::optional<size_t> first;
  for (const std::string& address : request.addresses) {
    fetched.push_back(FetchAsALauncher(ctx, client, address, request));
    if (stop.Canceled()) return kExitInterrupted;
    if (fetched.back() && !first) first = fetched.size() - 1;
  }
  if (!first) {
    for (size_t i = 0; i < fetched.size(); ++i)
      err("tqctl: " + (fetched.size() > 1 ? "manifest at " + request.addresses[i] + ": " : "") +
          EscapeControls(fetched[i].error().message()) + "\n");
    return kExitFailed;
  }
  const Manifest& release = *fetched[*first];
  const std::string& from = request.addresses[*first];
  out("manifest    " + EscapeControls(from) + "\n" +
      FormatReleaseSummary(release, CurrentUtcSecond()) + "signature   " +
      (request.keys.empty() ? "not checked" : "by a release key") + "\n");
  if (const std::string soon = ExpiresSoon(release); !soon.empty())
    err("tqctl: warning: " + soon + "\n");
  size_t manifestsFailed = 0;
  if (request.serial != 0 && release.Serial != request.serial) {
    ++manifestsFailed;
    out("FAILED      manifest at " + EscapeControls(from) + ": serial " +
        std::to_string(release.Serial) + ", not " + std::to_string(request.serial) +
        " (a cache in front of the host may still hold the old one)\n");
  }
  for (size_t i = 0; i < fetched.size(); ++i) {
    if (fetched[i]) {
      if (auto one = CheckOneManifestServed(ctx, *client, request.addresses[i]); !one) {
        ++manifestsFailed;
        out("FAILED      " +
            (fetched.size() > 1 ? "manifest at " + EscapeControls(request.addresses[i]) + ": "
                                : std::string()) +
            EscapeControls(one.error().message()) + "\n");
      }
    }
    if (i == *first) continue;
    const std::string at = "manifest at " + EscapeControls(request.addresses[i]);
    std::string differs = fetched[i] ? Differences(release, *fetched[i]) : "";
    if (fetched[i] && differs.empty()) {
      out("ok          " + at + ": the same release\n");
      continue;
    }
    ++manifestsFailed;
    out("FAILED      " + at +
        (fetched[i] ? " differs from the one at " + EscapeControls(from) + ": " + differs
                    : ": " + EscapeControls(fetched[i].error().message())) +
        "\n");
  }
  Verification verification(stop, *client, request, out);
  verification.CheckHosts(release);
  const int status = verification.Finish(manifestsFailed);
  // Files served as listed are half of it: without a key, nobody vouches for the list.
  if (status == kExitOK && request.keys.empty()) {
    err("tqctl: no trusted key signed this release: its signature was not checked (give "
        "--public-key)\n");
    return kExitFailed;
  }
  return status;
}

}  // namespace tq::cli
