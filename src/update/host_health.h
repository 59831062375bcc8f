// What one update run knows of its hosts' health: one view for every request of the
// run, the manifests and their signatures, the chunk indexes, the compressed forms, the
// patches, the packs and the plain files alike. A host is a server (scheme, name and port),
// whatever paths it serves. One that refuses the connection (or cannot be reached, or
// fails TLS), answers with a 5xx status or stalls is left for the rest of the run: a
// later request that has somewhere else to go goes there at once, and only a request
// with nowhere else to go asks it again.
//
//   HostHealth health(kBodyStallWindow);
//   HostWatch watch(client, health, {.elsewhere = true});
//   auto response = watch.Get(ctx, request);  // At once "... was left ..." for a host left.
//   if (!response && watch.fault() == HostFault::Host) ...try the next host...
//   for (const std::string& line : HostLines(health.Report())) LogEvent(line);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "update/limits.h"

namespace tq {

/// An address passed over, or a host left, and why.
struct PassedOver {
  std::string address;  // Without user information.
  std::string reason;

  bool operator==(const PassedOver&) const = default;
};

/// Which hosts a run used and which it passed over.
struct HostReport {
  /// The address the manifest came from; empty when none was taken.
  std::string manifestFrom;
  /// The other manifest addresses, each with why its manifest was not the one taken.
  std::vector<PassedOver> manifestsPassedOver;
  /// How many files each host served, where files came from more than one host.
  std::map<std::string, int64_t> filesFrom;
  /// The hosts left for the rest of the run, in the order they were left.
  std::vector<PassedOver> left;

  bool operator==(const HostReport&) const = default;
};

/// The report as lines of the support log and of `tqctl update`: which host served and
/// why others were passed over. None when the run had one host and passed nothing over.
std::vector<std::string> HostLines(const HostReport& report);

class HostHealth {
 public:
  /// `stall`: how long a host may send next to nothing (no headers, or fewer than
  /// kBodyStallBytes of a body) before a request with somewhere else to go leaves it.
  explicit HostHealth(std::chrono::milliseconds stall = kBodyStallWindow);

  /// The host that `url` names: its scheme, name and port in lower case, the scheme's
  /// own port left out ("https://example.org", "http://127.0.0.1:8080"); the address
  /// itself, without its user information, when it names no host.
  static std::string HostOf(std::string_view url);

  std::chrono::milliseconds stall() const { return stall_; }

  /// Whether the host of `url` has been left in this run.
  bool IsOut(std::string_view url) const;
  /// The reason the host of `url` was left; empty while it is not.
  std::string WhyOut(std::string_view url) const;
  /// Leaves the host of `url` for the rest of the run; the first reason is kept.
  void TakeOut(std::string_view url, const std::string& reason);

  /// Notes that the host of `url` served a file of the release.
  void Served(std::string_view url);
  /// Notes which manifest address was taken, and which were passed over and why.
  void ManifestChosen(const std::string& url, std::vector<PassedOver> passedOver);

  /// What the run has learnt so far. Safe to call from several threads at once, as is
  /// every other member.
  HostReport Report() const;

 private:
  const std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  HostReport report_;
};

/// Whose failure a request was, as a host view judges it.
enum class HostFault {
  None,  // Nobody's that another host could mend: the request succeeded, or the run ended.
  File,  // The host answered that it lacks the file (404).
  Host,  // The host is down, broken or stalled, or was left before.
};

struct WatchOptions {
  /// Whether the file has another host to go to. Only then is a host that was left
  /// not asked at all, and a silent one waited for no longer than the stall limit.
  bool elsewhere = false;
  /// The address of the file itself, when the requests are for its other forms (chunk
  /// index, compressed forms, patches): such a form on another host than the file's
  /// has the file to fall back to, so a host that was left is not asked for it.
  std::string fileURL = {};
};

/// A client that sends each request through a host view: a request to a host that was
/// left fails at once when it has somewhere else to go; a failed connection, a 5xx
/// answer or a stall (in the headers or the body) leaves the host. The context ending
/// is nobody's fault. One watch serves one fetch (its requests may run at once); its
/// responses may outlive it.
class HostWatch : public HttpClient {
 public:
  HostWatch(HttpClient& client, HostHealth& health, WatchOptions options);

  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override;

  TransferGate& Gate() override { return client_.Gate(); }

  /// What the last request came to, reading its body included.
  HostFault fault() const { return *fault_; }

 private:
  bool Elsewhere(const std::string& url) const;

  HttpClient& client_;
  HostHealth& health_;
  WatchOptions options_;
  // Shared with the responses, which may outlive the watch, and atomic: a manifest's
  // signature is asked for on a thread of its own beside it.
  std::shared_ptr<std::atomic<HostFault>> fault_ =
      std::make_shared<std::atomic<HostFault>>(HostFault::None);
};

}  // namespace tq
