// Loopback TCP listeners for tests: one that completes every connection, one that
// never answers, and a port where nothing listens. Only addresses in 127.0.0.0/8 and
// ::1 are accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tq::test {

class LoopbackListener {
 public:
  /// Listens on `ip` at `port` (0: a port the system picks); connections complete in
  /// the kernel without being accepted.
  static Result<LoopbackListener> Open(const std::string& ip, int port = 0);

  /// Listens on `ip` with its accept queue filled, so that the kernel drops every
  /// further connection request: a connect to it neither succeeds nor fails.
  static Result<LoopbackListener> OpenSilent(const std::string& ip);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  int port() const { return port_; }

 private:
  LoopbackListener(std::intptr_t fd, int port) : fd_(fd), port_(port) {}
  void Release();

  std::intptr_t fd_ = -1;  // A socket of either platform; -1 when none.
  int port_ = 0;
  std::vector<std::intptr_t> fillers_;  // Connections that keep the accept queue full.
};

/// A port on `ip` where nothing listens (bound once and released again).
Result<int> ClosedPort(const std::string& ip);

/// Whether a connection to `port` on `ip` is taken: a server there has come up.
bool Accepts(const std::string& ip, int port);

/// Whether a socket can be bound to ::1 on this machine.
bool HasIPv6Loopback();

}  // namespace tq::test
