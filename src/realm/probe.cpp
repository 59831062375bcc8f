/*
 * Turns one timed dial of a realm into a status record. The port is checked before the dial, a
 * failed dial leaves its message in the record, and the success fields are written last, so both
 * early returns hand back `Online` false and a latency of 0.
 */
#include "realm/probe.h"

namespace tq {

std::string RealmAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

RealmStatus CheckRealmStatus(const std::string& host, int64_t port, std::chrono::milliseconds limit,
                             const HostResolver& resolve) {
  if (limit <= std::chrono::milliseconds::zero()) limit = kDefaultProbeLimit;
  RealmStatus status;
  status.Host = host;
  status.Port = port;

  const auto start = std::chrono::steady_clock::now();
  // Checked here because the dialer takes an int: a wider value must not wrap
  // around into some valid port.
  if (port < 0 || port > 65535) {
    status.Error = "dial tcp: address " + std::to_string(port) + ": invalid port";
    return status;
  }
  if (auto dialed = DialAndClose(host, static_cast<int>(port), limit, resolve); !dialed) {
    status.Error = dialed.error().message();
    return status;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  status.Online = true;
  // Integer division drops the fraction: 1,999,999 ns becomes 1 ms, and a dial quicker than 1 ms
  // reads 0.
  status.LatencyMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  return status;
}

}  // namespace tq
