#include "update/release_hosts.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/log.h"
#include "update/download.h"
#include "update/requests.h"

namespace tq {
namespace {

/// Whose failure a failed attempt was.
enum class Fault {
  None,  // Nobody's that another host could mend: the disk, the run's end.
  File,  // The host lacks the file, or serves another one.
  Host,  // The host is down, broken or stalled.
};

/// `address` with the "/" that ends a prefix, so that "https://h/r" never matches
/// "https://h/r-chunks/...".
std::string AsPrefix(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  return address + "/";
}

/// A response whose failed reads (with the run still going) blame the host.
class WatchedResponse : public ForwardingResponse {
 public:
  WatchedResponse(std::unique_ptr<HttpResponse> inner, const CancelContext& ctx, Fault& fault)
      : ForwardingResponse(std::move(inner)), ctx_(ctx), fault_(fault) {}

  Result<BodyRead> Read(std::span<char> buf) override {
    auto read = ForwardingResponse::Read(buf);
    if (!read && ctx_.Check()) fault_ = Fault::Host;
    return read;
  }

 private:
  const CancelContext& ctx_;
  Fault& fault_;
};

/// The client of one attempt on one host: it tells whether the host failed the last
/// request, and, where the file has another host to go to, does not wait for a silent
/// one longer than the stall limit.
class HostWatch : public HttpClient {
 public:
  HostWatch(HttpClient& client, std::chrono::milliseconds stall, bool elsewhere)
      : client_(client), stall_(stall), elsewhere_(elsewhere) {}

  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override {
    HttpRequest watched = request;
    if (watched.stall) watched.stall->window = stall_;
    if (elsewhere_) watched.headersWithin = stall_;
    auto response = client_.Get(ctx, watched);
    if (!response) {
      fault_ = ctx.Check() ? Fault::Host : Fault::None;
      return response;
    }
    const int status = (*response)->StatusCode();
    fault_ = status >= 500 ? Fault::Host : status == 404 ? Fault::File : Fault::None;
    return std::unique_ptr<HttpResponse>(
        std::make_unique<WatchedResponse>(std::move(*response), ctx, fault_));
  }

  /// What the last request came to.
  Fault fault() const { return fault_; }

 private:
  HttpClient& client_;
  std::chrono::milliseconds stall_;
  bool elsewhere_;
  Fault fault_ = Fault::None;
};

/// Whose failure the attempt that gave `content` was.
Fault FaultOf(const Result<StagedContent>& content, const HostWatch& watch) {
  // Content with another digest, or a body beyond the listed size: another file.
  if (content || content.error().kind() == ErrorKind::Integrity) return Fault::File;
  return watch.fault();
}

std::string FailureText(const Result<StagedContent>& content, const std::string& expected) {
  if (!content) return content.error().message();
  return "it served content with SHA-256 " + content->sha256 + ", not " + expected;
}

}  // namespace

ReleaseHosts::ReleaseHosts(const Manifest& manifest, std::chrono::milliseconds stall)
    : stall_(stall) {
  if (manifest.BaseURL.empty() || manifest.Mirrors.empty()) return;
  prefixes_.push_back(AsPrefix(manifest.BaseURL));
  for (const std::string& mirror : manifest.Mirrors) {
    std::string prefix = AsPrefix(mirror);
    if (mirror.empty() || std::find(prefixes_.begin(), prefixes_.end(), prefix) != prefixes_.end())
      continue;
    prefixes_.push_back(std::move(prefix));
  }
  out_.assign(prefixes_.size(), false);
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

std::optional<size_t> ReleaseHosts::Next(size_t start, const std::vector<bool>& tried) {
  std::lock_guard lock(mu_);
  const size_t count = prefixes_.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t host = (start + step) % count;
    if (!tried[host] && !out_[host]) return host;
  }
  // Every host is out: one of them may have come back, but a file tries only one then.
  if (std::find(tried.begin(), tried.end(), true) != tried.end()) return std::nullopt;
  return start;
}

void ReleaseHosts::TakeOut(size_t host) {
  std::lock_guard lock(mu_);
  out_[host] = true;
}

Result<StagedContent> ReleaseHosts::Stage(const CancelContext& ctx, HttpClient& client,
                                          const DownloadJob& job, const StagedFile& staged,
                                          const StagedInUse* inUse) {
  const std::vector<FileSource> sources = SourcesOf(job.file);
  if (sources.size() == 1)
    return StageContent(FileFetch{ctx, client, job, staged, sources[0], inUse});
  size_t start = 0;
  {
    std::lock_guard lock(mu_);
    start = turn_++ % sources.size();
  }
  std::vector<bool> tried(sources.size(), false);
  for (std::optional<size_t> host = Next(start, tried);;) {
    tried[*host] = true;
    const std::optional<size_t> following = Next(start, tried);
    HostWatch watch(client, stall_, following.has_value());
    auto content = StageContent(FileFetch{ctx, watch, job, staged, sources[*host], inUse});
    if (content && content->sha256 == job.digest) return content;
    if (!ctx.Check()) return content;
    const Fault fault = FaultOf(content, watch);
    if (fault == Fault::None) return content;
    if (fault == Fault::Host) TakeOut(*host);
    const size_t failed = *host;
    host = Next(start, tried);
    if (!host) return content;
    LogEvent("fetching " + job.file.Path + " from " + WithoutUserInfo(prefixes_[*host]) +
             " instead of " + WithoutUserInfo(prefixes_[failed]) + ": " +
             FailureText(content, job.digest));
  }
}

}  // namespace tq
