#include "update/release_hosts.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/log.h"
#include "update/download.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

/// `address` with the "/" that ends a prefix, so that "https://h/r" never matches
/// "https://h/r-chunks/...".
std::string AsPrefix(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  return address + "/";
}

/// Whose failure the attempt that gave `content` was.
HostFault FaultOf(const Result<StagedContent>& content, const HostWatch& watch) {
  // Content with another digest, or a body beyond the listed size: another file.
  if (content || content.error().kind() == ErrorKind::Integrity) return HostFault::File;
  return watch.fault();
}

std::string FailureText(const Result<StagedContent>& content, const std::string& expected) {
  if (!content) return content.error().message();
  return "it served content with SHA-256 " + content->sha256 + ", not " + expected;
}

}  // namespace

ReleaseHosts::ReleaseHosts(const Manifest& manifest, HostHealth& health) : health_(&health) {
  if (manifest.BaseURL.empty() || manifest.Mirrors.empty()) return;
  prefixes_.push_back(AsPrefix(manifest.BaseURL));
  for (const std::string& mirror : manifest.Mirrors) {
    std::string prefix = AsPrefix(mirror);
    if (mirror.empty() || std::find(prefixes_.begin(), prefixes_.end(), prefix) != prefixes_.end())
      continue;
    prefixes_.push_back(std::move(prefix));
  }
}

std::vector<FileSource> ReleaseHosts::SourcesOf(const ManifestFile& file) const {
  std::vector<FileSource> sources = {FileSource::Of(file)};
  if (!HasMirrors() || !file.URL.starts_with(prefixes_[0])) return sources;
  const size_t base = prefixes_[0].size();
  for (size_t host = 1; host < prefixes_.size(); ++host) {
    // Every address under the base moves to the mirror; one kept elsewhere stays.
    const auto moved = [&](std::string& url) {
      if (url.starts_with(prefixes_[0])) url = prefixes_[host] + url.substr(base);
    };
    FileSource source = FileSource::Of(file);
    moved(source.url);
    moved(source.chunks);
    moved(source.frames.URL);
    moved(source.zstd.URL);
    for (FilePatch& patch : source.patches) moved(patch.URL);
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<std::string> ReleaseHosts::AddressesOf(const std::string& url) const {
  std::vector<std::string> addresses = {url};
  if (!HasMirrors() || !url.starts_with(prefixes_[0])) return addresses;
  for (size_t host = 1; host < prefixes_.size(); ++host)
    addresses.push_back(prefixes_[host] + url.substr(prefixes_[0].size()));
  return addresses;
}

std::optional<size_t> ReleaseHosts::Next(size_t start, const std::vector<bool>& tried,
                                         const std::vector<FileSource>& sources) const {
  const size_t count = sources.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t host = (start + step) % count;
    if (!tried[host] && !health_->IsOut(sources[host].url)) return host;
  }
  // Every host has been left: one of them may have come back, but a file tries only one
  // then.
  if (std::find(tried.begin(), tried.end(), true) != tried.end()) return std::nullopt;
  return start;
}

Result<StagedContent> ReleaseHosts::Stage(const CancelContext& ctx, HttpClient& client,
                                          const DownloadJob& job, const StagedFile& staged,
                                          const StagedInUse* inUse) {
  const std::vector<FileSource> sources = SourcesOf(job.file);
  if (sources.size() > 1) return StageFromEach(ctx, client, job, staged, inUse, sources);
  // One host, whatever became of it: the file has nowhere else to go.
  auto content = StageContent(FileFetch{ctx, client, job, staged, sources[0], inUse});
  if (health_ && content && content->sha256 == job.digest) health_->Served(sources[0].url);
  return content;
}

size_t ReleaseHosts::StartOf(const DownloadJob& job, const StagedFile& staged,
                             const std::vector<FileSource>& sources) {
  const size_t turn = turn_++ % sources.size();
  // A part kept from a host (by a run cut short, or before a pause that host did not
  // wait out) goes on there: another host would send the whole file again.
  if (ListedSize(job.file.Size).KeepsParts())
    for (size_t host = 0; host < sources.size(); ++host)
      if (staged.FindKept(sources[host].url)) return host;
  return turn;
}

Result<StagedContent> ReleaseHosts::StageFromEach(const CancelContext& ctx, HttpClient& client,
                                                  const DownloadJob& job, const StagedFile& staged,
                                                  const StagedInUse* inUse,
                                                  const std::vector<FileSource>& sources) {
  const size_t start = StartOf(job, staged, sources);
  std::vector<bool> tried(sources.size(), false);
  for (std::optional<size_t> host = Next(start, tried, sources);;) {
    tried[*host] = true;
    const std::optional<size_t> following = Next(start, tried, sources);
    HostWatch watch(client, *health_,
                    {.elsewhere = following.has_value(), .fileURL = sources[*host].url});
    auto content = StageContent(FileFetch{ctx, watch, job, staged, sources[*host], inUse});
    if (content && content->sha256 == job.digest) {
      health_->Served(sources[*host].url);
      return content;
    }
    if (!ctx.Check()) return content;
    if (FaultOf(content, watch) == HostFault::None) return content;
    const size_t failed = *host;
    host = Next(start, tried, sources);
    if (!host) return content;
    LogEvent("fetching " + job.file.Path + " from " + WithoutUserInfo(prefixes_[*host]) +
             " instead of " + WithoutUserInfo(prefixes_[failed]) + ": " +
             FailureText(content, job.digest));
  }
}

}  // namespace tq
