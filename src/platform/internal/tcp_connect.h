// What the portable dialer (tcp.cpp) needs from a socket library: the addresses of a
// host and one timed connection attempt. For tcp.cpp and tcp_*.cpp only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tq::tcp {

using Clock = std::chrono::steady_clock;

/// Readies the socket library (Winsock needs it; POSIX does not).
void StartSockets();

/// Whether AddressesOf may look a name up.
enum class Lookup { NumericOnly, Names };

/// The numeric forms of the addresses the system gives for `host`, in its order and
/// duplicates included. With Lookup::NumericOnly, never a lookup: the one address of an
/// IPv4 or IPv6 literal (a zone allowed), and a failure for a name. A failure reads as
/// the system words it ("no such host" for a name it does not know).
Result<std::vector<std::string>> AddressesOf(const std::string& host, Lookup lookup);

/// One connection attempt to the numeric address `ip`, ended by `deadline`; closed at
/// once, nothing sent. Errors name `address`.
Status ConnectOnce(const std::string& ip, int port, const std::string& address,
                   Clock::time_point deadline);

/// "dial tcp <address>: <cause>".
inline Error DialError(const std::string& address, const std::string& cause,
                       ErrorKind kind = ErrorKind::Other) {
  return Error::Wrap("dial tcp " + address, Error(cause, kind));
}

inline Error TimeoutError(const std::string& address) {
  return DialError(address, "i/o timeout", ErrorKind::Timeout);
}

/// Milliseconds left until `deadline` for a poll, never negative.
inline int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace tq::tcp
