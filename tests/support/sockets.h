// The little of BSD sockets that the loopback test helpers need, on POSIX sockets
// and on Winsock alike. Test-only.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
// Order matters: the preamble's windows.h leaves out the old winsock.h that winsock2.h replaces.
// clang-format off
#include "platform/internal/win_preamble.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tq::test {

#ifdef _WIN32
using SocketFd = SOCKET;
// POSIX reports a failed socket as -1, while Winsock uses INVALID_SOCKET of an unsigned type, so
// callers compare with this constant on both.
constexpr SocketFd kNoSocket = INVALID_SOCKET;
using SockLen = int;
constexpr int kShutBoth = SD_BOTH;
constexpr int kShutRead = SD_RECEIVE;
constexpr int kNoSignal = 0;

// The static initialiser runs WSAStartup once per process, however many callers or threads come
// here. A failed start is not reported here: it shows when a later socket call fails.
inline void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int CloseSocket(SocketFd fd) { return closesocket(fd); }
inline int LastSocketError() { return WSAGetLastError(); }
// A pending non-blocking connect gives WSAEWOULDBLOCK on Winsock, where POSIX gives EINPROGRESS.
inline bool ConnectInProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
inline bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
inline void SetNonBlocking(SocketFd fd) {
  u_long on = 1;
  ioctlsocket(fd, FIONBIO, &on);
}
inline std::string SocketErrorText(int err) { return "socket error " + std::to_string(err); }
inline int PollSockets(WSAPOLLFD* fds, unsigned long n, int ms) { return WSAPoll(fds, n, ms); }
using PollFd = WSAPOLLFD;
inline SocketFd NewSocket(int family, bool nonBlocking) {
  // The no-inherit flag keeps the socket out of child processes, which could otherwise hold the
  // port or connection open after the test closes it. SOCK_CLOEXEC does this on POSIX.
  SocketFd fd =
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  u_long on = nonBlocking ? 1 : 0;
  if (fd != kNoSocket && nonBlocking) ioctlsocket(fd, FIONBIO, &on);
  return fd;
}
#else
using SocketFd = int;
constexpr SocketFd kNoSocket = -1;
using SockLen = socklen_t;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kShutRead = SHUT_RD;
// Without this flag, sending to a peer that has gone raises SIGPIPE and ends the test process;
// with it, send just fails with EPIPE. Winsock has no such signal, hence 0 there.
constexpr int kNoSignal = MSG_NOSIGNAL;

inline void StartSockets() {}
inline int CloseSocket(SocketFd fd) { return ::close(fd); }
inline int LastSocketError() { return errno; }
inline bool ConnectInProgress(int err) { return err == EINPROGRESS; }
inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
// The current flags are read first because F_SETFL replaces the whole set.
inline void SetNonBlocking(SocketFd fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline std::string SocketErrorText(int err) { return std::strerror(err); }
inline int PollSockets(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
using PollFd = pollfd;
inline SocketFd NewSocket(int family, bool nonBlocking) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}
#endif

}  // namespace tq::test
