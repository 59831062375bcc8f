// The realm reachability probe: one TCP connection to the realm, opened and closed
// at once, timed with a monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json_fields.h"
#include "platform/tcp.h"

namespace tq {

/// The outcome of one realm reachability probe.
struct RealmStatus {
  bool Online = false;
  std::string Host;
  int64_t Port = 0;
  int64_t LatencyMs = 0;
  std::string Error;  // Written only when set.

  bool operator==(const RealmStatus&) const = default;
};

template <FieldsOf<RealmStatus> R, class V>
void Fields(R& r, V&& v) {
  v("online", r.Online);
  v("host", r.Host);
  v("port", r.Port);
  v("latencyMs", r.LatencyMs);
  v("error", r.Error, Omit::WhenEmpty);
}

/// The realm's TCP port (Battle.net's).
inline constexpr int64_t kRealmPort = 6112;

/// The probe limit used when the caller passes zero or less.
inline constexpr std::chrono::milliseconds kDefaultProbeLimit{2000};

/// "host:port", or "[host]:port" when the host is an IPv6 literal (contains a colon).
std::string RealmAddress(const std::string& host, int64_t port);

/// Opens and closes one TCP connection to host:port within `limit` (zero or less
/// means two seconds), name resolution included. Never fails: a failure is reported
/// in `Error` with `Online` false and `LatencyMs` 0; on success `LatencyMs` is the
/// whole milliseconds from before resolution to after the close.
RealmStatus CheckRealmStatus(const std::string& host, int64_t port, std::chrono::milliseconds limit,
                             const HostResolver& resolve = SystemResolve);

}  // namespace tq
