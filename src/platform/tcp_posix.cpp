// TCP connection attempts with BSD sockets: non-blocking connect and poll, the
// resolver on a thread of its own so that a hanging lookup cannot hold the caller
// past its limit. Error texts follow the form of Go's net package, which the realm
// admins know from their own tools: "dial tcp 127.0.0.1:6112: connect: connection
// refused", "dial tcp: lookup realm.example: no such host".
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/errno_text.h"
#include "platform/tcp.h"

namespace tq {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A numeric IPv4 or IPv6 address (with an optional zone), never a lookup.
AddrInfoPtr ParseNumeric(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out) != 0) return nullptr;
  return AddrInfoPtr(out);
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Error DialError(const std::string& address, const std::string& cause,
                ErrorKind kind = ErrorKind::Other) {
  return Error::Wrap("dial tcp " + address, Error(cause, kind));
}

Error TimeoutError(const std::string& address) {
  return DialError(address, "i/o timeout", ErrorKind::Timeout);
}

int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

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

// One connection attempt to one numeric address, ended by `deadline`.
Status ConnectOnce(const addrinfo& ai, const std::string& address, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return std::unexpected(TimeoutError(address));
  Socket sock(socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.fd() < 0) return std::unexpected(DialError(address, "socket: " + ErrnoText(errno)));

  if (connect(sock.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return std::unexpected(DialError(address, "connect: " + ErrnoText(errno)));
    }
    for (;;) {
      pollfd pfd{sock.fd(), POLLOUT, 0};
      int ready = poll(&pfd, 1, PollMillis(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(DialError(address, "poll: " + ErrnoText(errno)));
      if (ready == 0) {
        if (Clock::now() < deadline) continue;  // Rounded-down wait; try the rest.
        return std::unexpected(TimeoutError(address));
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(DialError(address, "connect: " + ErrnoText(err)));
  }
  return {};  // The socket closes here; nothing was sent.
}

// What the resolver thread and the caller share. The thread keeps its own reference,
// so it may finish long after the caller has given up on it.
struct LookupState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::vector<std::string>>> result;
};

Result<std::vector<std::string>> LookupWithin(const std::string& host, const HostResolver& resolve,
                                              Clock::time_point deadline) {
  auto state = std::make_shared<LookupState>();
  try {
    std::thread([state, host, resolve] {
      Result<std::vector<std::string>> r;
      try {
        r = resolve(host);
      } catch (const std::exception& e) {
        r = Fail("lookup " + host + ": " + e.what());
      } catch (...) {
        r = Fail("lookup " + host + ": resolver failed");
      }
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(state->mu);
  if (!state->done.wait_until(lock, deadline, [&] { return state->result.has_value(); })) {
    return Fail("lookup " + host + ": i/o timeout", ErrorKind::Timeout);
  }
  return std::move(*state->result);
}

// The share of the remaining time that the next of `left` addresses may use: an even
// split, but at least two seconds when that much remains (as Go's dialer does), so
// that one silent address among many does not starve the rest to nothing.
Clock::time_point PartialDeadline(Clock::time_point deadline, size_t left) {
  auto now = Clock::now();
  auto remaining = deadline - now;
  if (remaining <= Clock::duration::zero() || left <= 1) return deadline;
  auto share = remaining / static_cast<long>(left);
  constexpr auto saneMinimum = std::chrono::seconds(2);
  if (share < saneMinimum)
    share = remaining < saneMinimum ? remaining : Clock::duration(saneMinimum);
  return now + share;
}

Status Dial(const std::string& host, int port, std::chrono::milliseconds limit,
            const HostResolver& resolve) {
  // A limit that is not positive has already run out.
  const auto deadline = Clock::now() + limit;
  if (port < 0 || port > 65535) {
    return Fail("dial tcp: address " + std::to_string(port) + ": invalid port");
  }

  std::vector<AddrInfoPtr> targets;
  if (auto numeric = ParseNumeric(host, port)) {
    targets.push_back(std::move(numeric));
  } else {
    auto names = LookupWithin(host, resolve, deadline);
    if (!names) return Wrap("dial tcp", std::move(names.error()));
    for (const auto& name : *names) {
      if (auto parsed = ParseNumeric(name, port)) targets.push_back(std::move(parsed));
    }
    if (targets.empty()) {
      return Wrap("dial tcp", Error("lookup " + host + ": no such host"));
    }
  }

  std::optional<Error> first;
  for (size_t i = 0; i < targets.size(); ++i) {
    const addrinfo& ai = *targets[i];
    char numeric[NI_MAXHOST] = "";
    getnameinfo(ai.ai_addr, ai.ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    auto connected =
        ConnectOnce(ai, JoinHostPort(numeric, port), PartialDeadline(deadline, targets.size() - i));
    if (connected) return {};
    if (!first) first = std::move(connected.error());
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(std::move(*first));
}

}  // namespace

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out);
  if (rc != 0) {
    std::string cause;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      cause = "no such host";
    } else if (rc == EAI_SYSTEM) {
      cause = ErrnoText(errno);
    } else {
      cause = gai_strerror(rc);
    }
    return Fail("lookup " + host + ": " + cause);
  }
  AddrInfoPtr list(out);
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    char numeric[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), numeric) == addresses.end()) {
      addresses.emplace_back(numeric);
    }
  }
  return addresses;
}

Status DialAndClose(const std::string& host, int port, std::chrono::milliseconds limit,
                    const HostResolver& resolve) {
  try {
    return Dial(host, port, limit, resolve);
  } catch (const std::exception& e) {
    return Fail("dial tcp " + JoinHostPort(host, port) + ": " + e.what());
  } catch (...) {
    return Fail("dial tcp " + JoinHostPort(host, port) + ": unexpected failure");
  }
}

}  // namespace tq
