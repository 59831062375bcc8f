// TCP with BSD sockets: the numeric form of an address, a non-blocking connect with
// poll, and the system resolver.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/internal/errno_text.h"
#include "platform/internal/tcp_connect.h"
#include "platform/tcp.h"

namespace tq {
namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so freeaddrinfo never gets the null
// that ParseNumeric returns on failure.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A numeric IPv4 or IPv6 address (with an optional zone), never a lookup.
AddrInfoPtr ParseNumeric(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out) != 0) return nullptr;
  return AddrInfoPtr(out);
}

// Empty when the conversion fails. AddressesOf still adds that empty string to its list, so its
// callers have to check for it.
std::string NumericText(const sockaddr* addr, socklen_t len) {
  char numeric[NI_MAXHOST] = "";
  if (getnameinfo(addr, len, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return numeric;
}

// Sole owner of a descriptor, so each return from ConnectOnce closes it. A copy would close the
// same number twice, perhaps after another thread had been given it anew.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace tcp {

void StartSockets() {}

Status ConnectOnce(const std::string& ip, int port, const std::string& address,
                   Clock::time_point deadline) {
  if (Clock::now() >= deadline) return Fail(TimeoutError(address));
  auto parsed = ParseNumeric(ip, port);
  if (!parsed) return Fail(DialError(address, "invalid address"));
  const addrinfo& ai = *parsed;
  // Non-blocking, so that connect returns at once and the wait happens in poll, where the deadline
  // applies. Close-on-exec keeps a child process from inheriting the descriptor.
  Socket sock(socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.fd() < 0) return Fail(DialError(address, "socket: " + ErrnoText(errno)));

  if (connect(sock.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // After EINTR the attempt goes on in the background just as after EINPROGRESS; a second
    // connect would only report that one is under way. Both cases therefore wait in poll.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Fail(DialError(address, "connect: " + ErrnoText(errno)));
    }
    for (;;) {
      pollfd pfd{sock.fd(), POLLOUT, 0};
      // The wait is worked out anew each round, so a signal that interrupts poll does not extend
      // the deadline.
      int ready = poll(&pfd, 1, PollMillis(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Fail(DialError(address, "poll: " + ErrnoText(errno)));
      if (ready == 0) {
        if (Clock::now() < deadline) continue;  // Rounded-down wait; try the rest.
        return Fail(TimeoutError(address));
      }
      break;
    }
    // Poll returns for a refused connection as well as for an established one; only SO_ERROR tells
    // them apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(DialError(address, "connect: " + ErrnoText(err)));
  }
  return {};  // The socket closes here; nothing was sent.
}

Result<std::vector<std::string>> AddressesOf(const std::string& host, Lookup lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (lookup == Lookup::NumericOnly) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* out = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Fail("no such host");
  // EAI_SYSTEM means that the reason is in errno, which has to be read before another call changes
  // it.
  if (rc == EAI_SYSTEM) return Fail(ErrnoText(errno));
  if (rc != 0) return Fail(gai_strerror(rc));
  AddrInfoPtr list(out);
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next)
    addresses.push_back(NumericText(ai->ai_addr, ai->ai_addrlen));
  return addresses;
}

}  // namespace tcp
}  // namespace tq
