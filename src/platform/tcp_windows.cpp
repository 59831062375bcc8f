// TCP with Winsock: the numeric form of an address, a non-blocking connect with
// WSAPoll, and the system resolver.
#include <algorithm>
#include <memory>

#include "platform/internal/tcp_connect.h"
#include "platform/internal/win_sockets.h"
#include "platform/tcp.h"

namespace tq {
namespace {

// Shares its name with the POSIX helper but takes Winsock codes, which are numbered differently
// from errno.
std::string ErrnoText(int err) { return win::SocketErrorText(err); }

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* ai) const { FreeAddrInfoW(ai); }
};
using AddrInfoPtr = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

// A numeric IPv4 or IPv6 address (with an optional zone), never a lookup.
AddrInfoPtr ParseNumeric(const std::string& host, int port) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags a host name fails at once instead of starting a lookup, which would escape
  // the caller's deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ADDRINFOW* out = nullptr;
  if (GetAddrInfoW(win::Wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &out) != 0)
    return nullptr;
  return AddrInfoPtr(out);
}

// The numeric form of an address, without the port.
std::string NumericText(const sockaddr* addr, size_t len) {
  wchar_t numeric[NI_MAXHOST] = L"";
  if (GetNameInfoW(addr, static_cast<socklen_t>(len), numeric, NI_MAXHOST, nullptr, 0,
                   NI_NUMERICHOST) != 0)
    return {};
  return win::Narrow(numeric);
}

// Closes the socket on every return path of ConnectOnce; copying is off so that one handle is not
// closed twice. SOCKET is unsigned, so failure is recognised by INVALID_SOCKET and not by a
// negative value.
class Socket {
 public:
  explicit Socket(SOCKET fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ != INVALID_SOCKET) closesocket(fd_);
  }
  SOCKET fd() const { return fd_; }

 private:
  SOCKET fd_;
};

}  // namespace

namespace tcp {

void StartSockets() { win::StartSockets(); }

Status ConnectOnce(const std::string& ip, int port, const std::string& address,
                   Clock::time_point deadline) {
  // An expired deadline is reported before any socket is opened.
  if (Clock::now() >= deadline) return Fail(TimeoutError(address));
  auto parsed = ParseNumeric(ip, port);
  if (!parsed) return Fail(DialError(address, "invalid address"));
  const ADDRINFOW& ai = *parsed;
  Socket sock(
      WSASocketW(ai.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock.fd() == INVALID_SOCKET)
    return Fail(DialError(address, "socket: " + ErrnoText(WSAGetLastError())));
  // Must precede connect: a blocking connect would wait for as long as the system likes, whatever
  // the deadline.
  u_long nonBlocking = 1;
  if (ioctlsocket(sock.fd(), FIONBIO, &nonBlocking) != 0)
    return Fail(DialError(address, "socket: " + ErrnoText(WSAGetLastError())));

  if (connect(sock.fd(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    // Read straight away, since a later Winsock call may replace the thread's last error.
    const int started = WSAGetLastError();
    // Winsock answers a non-blocking connect that is under way with WSAEWOULDBLOCK, where POSIX
    // has EINPROGRESS.
    if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) {
      return Fail(DialError(address, "connect: " + ErrnoText(started)));
    }
    for (;;) {
      // A failed connect shows as POLLERR/POLLHUP; some stacks (Wine among them) also
      // flag it as writable, so the socket's own error decides below either way.
      WSAPOLLFD pfd{sock.fd(), POLLWRNORM, 0};
      int ready = WSAPoll(&pfd, 1, PollMillis(deadline));
      if (ready < 0) return Fail(DialError(address, "poll: " + ErrnoText(WSAGetLastError())));
      // Zero means that the wait ran out, and the clock decides whether the deadline has really
      // passed.
      if (ready == 0) {
        if (Clock::now() < deadline) continue;  // Rounded-down wait; try the rest.
        return Fail(TimeoutError(address));
      }
      break;
    }
    // Zero here means connected; a refused attempt leaves WSAECONNREFUSED. If the query itself
    // fails, its own error takes that place.
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      err = WSAGetLastError();
    if (err != 0) return Fail(DialError(address, "connect: " + ErrnoText(err)));
  }
  return {};  // The socket closes here; nothing was sent.
}

Result<std::vector<std::string>> AddressesOf(const std::string& host, Lookup lookup) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (lookup == Lookup::NumericOnly) hints.ai_flags = AI_NUMERICHOST;
  ADDRINFOW* out = nullptr;
  const int rc = GetAddrInfoW(win::Wide(host).c_str(), nullptr, &hints, &out);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Fail("no such host");
  if (rc != 0) return Fail(ErrnoText(rc));
  AddrInfoPtr list(out);
  std::vector<std::string> addresses;
  for (const ADDRINFOW* ai = list.get(); ai; ai = ai->ai_next)
    addresses.push_back(NumericText(ai->ai_addr, ai->ai_addrlen));
  return addresses;
}

}  // namespace tcp
}  // namespace tq
