// TCP connection attempts: the resolver on a thread of its own so that a hanging
// lookup cannot hold the caller past its limit, and the addresses of a name tried in
// turn within one limit. Error texts follow the form of Go's net package, which the
// realm admins know from their own tools: "dial tcp 127.0.0.1:6112: connect:
// connection refused", "dial tcp: lookup realm.example: no such host".
#include "platform/tcp.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/internal/tcp_connect.h"

namespace tq {
namespace {

using tcp::Clock;

/// The numeric form of `host` when it is an IPv4 or IPv6 literal (a zone allowed);
/// nothing when it is a name that would need a lookup.
std::optional<std::string> NumericHost(const std::string& host) {
  auto addresses = tcp::AddressesOf(host, tcp::Lookup::NumericOnly);
  if (!addresses || addresses->empty() || addresses->front().empty()) return std::nullopt;
  return std::move(addresses->front());
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// What the resolver thread and the caller share. The thread keeps its own reference,
// so it may finish long after the caller has given up on it.
struct LookupState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::vector<std::string>>> result;
};

// Lookup threads that a dial gave up on. Each is joined once its lookup is done, at the
// latest when the process ends, so that none is still running while the runtime tears
// itself down (MinGW's thread and TLS clean-up does not survive that race). Only a
// lookup that never ends is left behind.
class AbandonedLookups {
 public:
  static AbandonedLookups& Instance() {
    static AbandonedLookups lookups;
    return lookups;
  }

  void Adopt(std::thread thread, std::shared_ptr<LookupState> state) {
    std::lock_guard lock(mu_);
    std::erase_if(lookups_, [](Lookup& l) {
      if (!Finished(*l.state)) return false;
      l.thread.join();
      return true;
    });
    lookups_.push_back({std::move(thread), std::move(state)});
  }

  ~AbandonedLookups() {
    // A lookup released just before the end has a moment to finish.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    std::lock_guard lock(mu_);
    for (auto& l : lookups_) {
      std::unique_lock stateLock(l.state->mu);
      const bool finished = l.state->done.wait_until(stateLock, deadline,
                                                     [&] { return l.state->result.has_value(); });
      stateLock.unlock();
      if (finished) {
        l.thread.join();
      } else {
        l.thread.detach();
      }
    }
  }

 private:
  struct Lookup {
    std::thread thread;
    std::shared_ptr<LookupState> state;
  };

  static bool Finished(LookupState& state) {
    std::lock_guard lock(state.mu);
    return state.result.has_value();
  }

  std::mutex mu_;
  std::vector<Lookup> lookups_;
};

Result<std::vector<std::string>> LookupWithin(const std::string& host, const HostResolver& resolve,
                                              Clock::time_point deadline) {
  auto state = std::make_shared<LookupState>();
  std::thread thread;
  try {
    thread = std::thread([state, host, resolve] {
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
    });
  } catch (const std::system_error& e) {
    return Fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(state->mu);
  if (!state->done.wait_until(lock, deadline, [&] { return state->result.has_value(); })) {
    lock.unlock();
    AbandonedLookups::Instance().Adopt(std::move(thread), std::move(state));
    return Fail("lookup " + host + ": i/o timeout", ErrorKind::Timeout);
  }
  auto result = std::move(*state->result);
  lock.unlock();
  thread.join();  // It has nothing left to do but end.
  return result;
}

// The share of the remaining time that the next of `left` addresses may use: an even
// split, but at least two seconds when that much remains (as Go's dialer does), so
// that one silent address among many does not starve the rest to nothing.
Clock::time_point PartialDeadline(Clock::time_point deadline, size_t left) {
  auto now = Clock::now();
  auto remaining = deadline - now;
  if (remaining <= Clock::duration::zero() || left <= 1) return deadline;
  auto share = remaining / static_cast<long>(left);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum)
    share = remaining < kSaneMinimum ? remaining : Clock::duration(kSaneMinimum);
  return now + share;
}

Status Dial(const std::string& host, int port, std::chrono::milliseconds limit,
            const HostResolver& resolve) {
  // A limit that is not positive has already run out.
  const auto deadline = Clock::now() + limit;
  if (port < 0 || port > 65535) {
    return Fail("dial tcp: address " + std::to_string(port) + ": invalid port");
  }

  std::vector<std::string> targets;
  if (auto numeric = NumericHost(host)) {
    targets.push_back(std::move(*numeric));
  } else {
    const auto names = TQ_TRY_WRAP("dial tcp", LookupWithin(host, resolve, deadline));
    for (const auto& name : names) {
      if (auto parsed = NumericHost(name)) targets.push_back(std::move(*parsed));
    }
    if (targets.empty()) {
      return Wrap("dial tcp", Error("lookup " + host + ": no such host"));
    }
  }

  std::optional<Error> first;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto connected = tcp::ConnectOnce(targets[i], port, JoinHostPort(targets[i], port),
                                      PartialDeadline(deadline, targets.size() - i));
    if (connected) return {};
    if (!first) first = std::move(connected.error());
    if (Clock::now() >= deadline) break;
  }
  return Fail(std::move(*first));
}

}  // namespace

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  tcp::StartSockets();
  const auto found = TQ_TRY_WRAP("lookup " + host, tcp::AddressesOf(host, tcp::Lookup::Names));
  std::vector<std::string> addresses;
  for (const std::string& numeric : found) {
    if (numeric.empty()) continue;
    if (std::find(addresses.begin(), addresses.end(), numeric) == addresses.end())
      addresses.push_back(numeric);
  }
  return addresses;
}

Status DialAndClose(const std::string& host, int port, std::chrono::milliseconds limit,
                    const HostResolver& resolve) {
  tcp::StartSockets();
  try {
    return Dial(host, port, limit, resolve);
  } catch (const std::exception& e) {
    return Fail("dial tcp " + JoinHostPort(host, port) + ": " + e.what());
  } catch (...) {
    return Fail("dial tcp " + JoinHostPort(host, port) + ": unexpected failure");
  }
}

}  // namespace tq
