#include "update/host_health.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "update/requests.h"

namespace tq {
namespace {

/// A response whose failed reads (with the run still going) leave its host, unless the
/// player paused the transfers meanwhile: a host may close a connection that a pause
/// kept waiting, which says nothing of its health.
class WatchedResponse : public ForwardingResponse {
 public:
  WatchedResponse(std::unique_ptr<HttpResponse> inner, const CancelContext& ctx, HostHealth& health,
                  std::string url, std::shared_ptr<std::atomic<HostFault>> fault,
                  const TransferGate& gate)
      : ForwardingResponse(std::move(inner)),
        ctx_(ctx),
        health_(health),
        url_(std::move(url)),
        fault_(std::move(fault)),
        gate_(gate),
        pauses_(gate.Pauses()) {}

  Result<BodyRead> Read(std::span<char> buf) override {
    auto read = ForwardingResponse::Read(buf);
    if (!read && ctx_.Check() && gate_.Pauses() == pauses_) {
      *fault_ = HostFault::Host;
      health_.TakeOut(url_, read.error().message());
    }
    return read;
  }

 private:
  const CancelContext& ctx_;
  HostHealth& health_;
  std::string url_;
  std::shared_ptr<std::atomic<HostFault>> fault_;
  const TransferGate& gate_;
  const uint64_t pauses_;  // Begun before this response.
};

}  // namespace

std::vector<std::string> HostLines(const HostReport& report) {
  std::vector<std::string> lines;
  if (!report.manifestsPassedOver.empty()) {
    lines.push_back("manifest from " + report.manifestFrom);
    for (const PassedOver& other : report.manifestsPassedOver)
      lines.push_back("manifest at " + other.address + " passed over: " + other.reason);
  }
  // With one host there is nothing to choose between: its failures are the run's own.
  std::set<std::string> hosts;
  if (!report.manifestFrom.empty()) hosts.insert(HostHealth::HostOf(report.manifestFrom));
  for (const auto& [host, files] : report.filesFrom) hosts.insert(host);
  for (const PassedOver& host : report.left) hosts.insert(host.address);
  if (hosts.size() < 2) return lines;
  if (report.filesFrom.size() > 1 || !report.left.empty()) {
    std::vector<std::pair<std::string, int64_t>> served(report.filesFrom.begin(),
                                                        report.filesFrom.end());
    // The host that served most comes first.
    std::stable_sort(served.begin(), served.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line;
    for (const auto& [host, files] : served)
      line += (line.empty() ? "" : ", ") + host + " (" + std::to_string(files) + ")";
    if (!line.empty()) lines.push_back("files from " + line);
  }
  for (const PassedOver& host : report.left)
    lines.push_back("host " + host.address + " left for the rest of the run: " + host.reason);
  return lines;
}

HostHealth::HostHealth(std::chrono::milliseconds stall) : stall_(stall) {}

std::string HostHealth::HostOf(std::string_view url) {
  const std::string address = WithoutUserInfo(url);
  const size_t colon = address.find("://");
  if (colon == std::string::npos) return address;
  const std::string scheme = AsciiLower(address.substr(0, colon));
  const size_t start = colon + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  std::string authority = AsciiLower(address.substr(start, end - start));
  const std::string ownPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!ownPort.empty() && authority.ends_with(ownPort))
    authority.resize(authority.size() - ownPort.size());
  return scheme + "://" + authority;
}

bool HostHealth::IsOut(std::string_view url) const { return !WhyOut(url).empty(); }

std::string HostHealth::WhyOut(std::string_view url) const {
  const std::string host = HostOf(url);
  std::lock_guard lock(mu_);
  for (const PassedOver& left : report_.left)
    if (left.address == host) return left.reason.empty() ? "it failed" : left.reason;
  return "";
}

void HostHealth::TakeOut(std::string_view url, const std::string& reason) {
  std::string host = HostOf(url);
  std::lock_guard lock(mu_);
  const auto same = [&](const PassedOver& left) { return left.address == host; };
  if (std::any_of(report_.left.begin(), report_.left.end(), same)) return;
  report_.left.push_back({std::move(host), reason});
}

void HostHealth::Served(std::string_view url) {
  std::string host = HostOf(url);
  std::lock_guard lock(mu_);
  ++report_.filesFrom[std::move(host)];
}

void HostHealth::ManifestChosen(const std::string& url, std::vector<PassedOver> passedOver) {
  std::lock_guard lock(mu_);
  report_.manifestFrom = WithoutUserInfo(url);
  report_.manifestsPassedOver = std::move(passedOver);
}

HostReport HostHealth::Report() const {
  std::lock_guard lock(mu_);
  return report_;
}

HostWatch::HostWatch(HttpClient& client, HostHealth& health, WatchOptions options)
    : client_(client), health_(health), options_(std::move(options)) {}

bool HostWatch::Elsewhere(const std::string& url) const {
  if (options_.elsewhere) return true;
  // A form on another host than its file's falls back to the file.
  return !options_.fileURL.empty() &&
         HostHealth::HostOf(url) != HostHealth::HostOf(options_.fileURL) &&
         !health_.IsOut(options_.fileURL);
}

Result<std::unique_ptr<HttpResponse>> HostWatch::Get(const CancelContext& ctx,
                                                     const HttpRequest& request) {
  const bool elsewhere = Elsewhere(request.url);
  if (elsewhere) {
    if (std::string why = health_.WhyOut(request.url); !why.empty()) {
      *fault_ = HostFault::Host;
      return Fail(HostHealth::HostOf(request.url) + " was left earlier in this run (" + why + ")",
                  ErrorKind::Connect);
    }
  }
  HttpRequest watched = request;
  if (watched.stall) watched.stall->window = health_.stall();
  if (elsewhere) watched.headersWithin = health_.stall();
  auto response = client_.Get(ctx, watched);
  if (!response) {
    // A request the client refuses to send (an address it does not take) is the file's.
    const bool blamesHost = ctx.Check() && response.error().kind() != ErrorKind::Refused;
    *fault_ = blamesHost ? HostFault::Host : HostFault::None;
    if (blamesHost) health_.TakeOut(request.url, response.error().message());
    return response;
  }
  const int status = (*response)->StatusCode();
  const HostFault fault = status >= 500   ? HostFault::Host
                          : status == 404 ? HostFault::File
                                          : HostFault::None;
  *fault_ = fault;
  if (fault == HostFault::Host)
    health_.TakeOut(request.url, "it answered HTTP " + std::to_string(status));
  return std::unique_ptr<HttpResponse>(std::make_unique<WatchedResponse>(
      std::move(*response), ctx, health_, request.url, fault_, client_.Gate()));
}

}  // namespace tq
