/*
 * Opens loopback TCP sockets in the states a test needs and probes ports from the client side.
 * Listeners start in BindAndListen, which takes its address from LoopbackAddr and reports the port
 * actually bound; nothing here calls accept, so connections wait in the kernel's queue. A
 * LoopbackListener owns its listening socket and any filler connections, hands both over on a move
 * and closes them in Release. Failures come back as Result values, except in the two yes-or-no
 * probes, which turn them into false.
 */
#include "tests/support/loopback_listener.h"

#include <utility>

#include "tests/support/sockets.h"

namespace tq::test {
namespace {

struct SockAddr {
  sockaddr_storage storage{};
  SockLen len = 0;
  int family = AF_UNSPEC;
};

Result<SockAddr> LoopbackAddr(const std::string& ip, int port) {
  SockAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr = v4;
    a.len = sizeof *in;
    a.family = AF_INET;
  } else if (ip == "::1") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    a.len = sizeof *in6;
    a.family = AF_INET6;
  } else {
    return Fail("not a loopback address: " + ip);
  }
  return a;
}

Error SysError(const std::string& what, int err = LastSocketError()) {
  return Error(what + ": " + SocketErrorText(err));
}

Result<std::pair<SocketFd, int>> BindAndListen(const std::string& ip, int backlog, int port = 0) {
  StartSockets();
  auto addr = TQ_TRY(LoopbackAddr(ip, port));
  SocketFd fd = NewSocket(addr.family, false);
  if (fd == kNoSocket) return Fail(SysError("socket"));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0 ||
      listen(fd, backlog) != 0) {
    // The error is read before CloseSocket, which could overwrite the last socket error.
    Error e = SysError("bind/listen " + ip);
    CloseSocket(fd);
    return Fail(e);
  }
  // With port 0 the system chose the port at bind, so it has to be read back from the socket.
  sockaddr_storage bound{};
  SockLen len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int boundPort = bound.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::pair{fd, boundPort};
}

// Starts a connection and waits up to `waitMs` for it to complete. Returns the socket
// when it connected, kNoSocket when it did not complete in time (the socket is closed).
Result<SocketFd> TryConnect(const std::string& ip, int port, int waitMs) {
  auto addr = TQ_TRY(LoopbackAddr(ip, port));
  SocketFd fd = NewSocket(addr.family, true);
  if (fd == kNoSocket) return Fail(SysError("socket"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) == 0) return fd;
  if (const int started = LastSocketError(); !ConnectInProgress(started)) {
    Error e = SysError("connect", started);
    CloseSocket(fd);
    return Fail(e);
  }
  PollFd pfd{fd, POLLOUT, 0};
  if (PollSockets(&pfd, 1, waitMs) == 1) {
    // A ready socket says that the attempt has ended, not how: SO_ERROR is 0 for a connection and
    // holds the error code otherwise.
    int err = 0;
    SockLen len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err == 0) return fd;
    CloseSocket(fd);
    return Fail(SysError("connect", err));
  }
  CloseSocket(fd);
  return kNoSocket;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::Open(const std::string& ip, int port) {
  const auto [fd, boundPort] = TQ_TRY(BindAndListen(ip, 64, port));
  return LoopbackListener(static_cast<std::intptr_t>(fd), boundPort);
}

Result<LoopbackListener> LoopbackListener::OpenSilent(const std::string& ip) {
  const auto [fd, boundPort] = TQ_TRY(BindAndListen(ip, 0));
  LoopbackListener listener(static_cast<std::intptr_t>(fd), boundPort);
  // Linux queues backlog + 1 connections and then drops new SYNs; fill until a
  // connection attempt stays unanswered, which also proves the listener silent.
  for (int i = 0; i < 16; ++i) {
    // With backlog 0 on Linux the first connection fills the queue and the second stays unanswered
    // for 500 ms, which ends the loop. An error return here destroys `listener`, and that closes
    // the sockets gathered so far.
    const SocketFd filler = TQ_TRY(TryConnect(ip, listener.port_, 500));
    if (filler == kNoSocket) return listener;
    listener.fillers_.push_back(static_cast<std::intptr_t>(filler));
  }
  return Fail("the accept queue of " + ip + " did not fill up");
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      fillers_(std::exchange(other.fillers_, {})) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  // Without this check a self-assignment would close the very sockets it should keep.
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    fillers_ = std::exchange(other.fillers_, {});
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { Release(); }

// Leaves fd_ at -1 and the list empty, so a second call, or one on a moved-from object, closes
// nothing.
void LoopbackListener::Release() {
  for (std::intptr_t fd : fillers_) CloseSocket(static_cast<SocketFd>(fd));
  fillers_.clear();
  if (fd_ != -1) CloseSocket(static_cast<SocketFd>(fd_));
  fd_ = -1;
}

Result<int> ClosedPort(const std::string& ip) {
  const auto [fd, port] = TQ_TRY(BindAndListen(ip, 1));
  CloseSocket(fd);
  return port;
}

bool Accepts(const std::string& ip, int port) {
  StartSockets();
  auto addr = LoopbackAddr(ip, port);
  if (!addr) return false;
  const SocketFd fd = NewSocket(addr->family, false);
  if (fd == kNoSocket) return false;
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->len) == 0;
  CloseSocket(fd);
  return connected;
}

bool HasIPv6Loopback() {
  auto fdPort = BindAndListen("::1", 1);
  if (!fdPort) return false;
  CloseSocket(fdPort->first);
  return true;
}

}  // namespace tq::test
