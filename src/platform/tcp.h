// One TCP connection attempt with a time limit that covers name resolution.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tq {

/// Resolves a host name to numeric addresses (IPv4 or IPv6 literals). Tests hand in
/// their own to stand in for a slow or hanging resolver. A failure reads like
/// "lookup realm.example: no such host"; an empty list counts as no such host. It is
/// copied and may still run after a dial has given up on it, so it must not refer to
/// the caller's locals.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

/// The system's resolver.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

/// Opens a TCP connection to host:port and closes it again at once, sending nothing.
/// Resolution and connection together end within about `limit`, also when the resolver
/// hangs; several addresses of one host are tried within the same limit. The error
/// reads like "dial tcp 127.0.0.1:6112: connect: connection refused".
Status DialAndClose(const std::string& host, int port, std::chrono::milliseconds limit,
                    const HostResolver& resolve = SystemResolve);

}  // namespace tq
