/*
 * Dials real loopback sockets while resolvers made by the tests stand in for name lookup, so no
 * outside network or name server is needed. Exact error texts are compared, because callers show
 * them as they are composed along the way from resolver or socket up to DialAndClose. The timing
 * tests check a lower bound just under the limit and a loose upper one that tolerates a slow
 * machine.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::HasIPv6Loopback;
using test::LoopbackListener;

// Fails the test when a numeric address is sent to the resolver.
Result<std::vector<std::string>> NoLookupExpected(const std::string& host) {
  ADD_FAILURE() << "resolver called for " << host;
  return Fail("lookup " + host + ": unexpected");
}

// The list is captured by value, since the resolver is copied into a lookup thread that may
// outlive the caller.
HostResolver Answer(std::vector<std::string> addresses) {
  return [addresses](const std::string&) -> Result<std::vector<std::string>> { return addresses; };
}

struct Loopback {
  const char* ip;
  const char* bracketed;  // How the error texts write the address.
};
constexpr Loopback kLoopbacks[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};

TEST(DialAndClose, ConnectsToANumericAddressWithoutTheResolver) {
  for (const auto& lo : kLoopbacks) {
    SCOPED_TRACE(lo.ip);
    // A machine without IPv6 skips this row instead of failing it.
    if (std::string(lo.ip) == "::1" && !HasIPv6Loopback()) continue;
    auto listener = LoopbackListener::Open(lo.ip);
    ASSERT_TRUE(listener) << listener.error().message();
    auto dialed = DialAndClose(lo.ip, listener->port(), 2s, NoLookupExpected);
    EXPECT_TRUE(dialed) << dialed.error().message();
  }
}

TEST(DialAndClose, RefusedConnectionNamesOperationAddressAndCause) {
  for (const auto& lo : kLoopbacks) {
    SCOPED_TRACE(lo.ip);
    if (std::string(lo.ip) == "::1" && !HasIPv6Loopback()) continue;
    auto port = ClosedPort(lo.ip);
    ASSERT_TRUE(port) << port.error().message();
    auto dialed = DialAndClose(lo.ip, *port, 2s, NoLookupExpected);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message(), std::string("dial tcp ") + lo.bracketed + ":" +
                                            std::to_string(*port) +
                                            ": connect: connection refused");
    // The cause is checked separately, so the address must be added by wrapping and not by gluing
    // one flat text.
    ASSERT_NE(dialed.error().cause(), nullptr);
    EXPECT_EQ(dialed.error().cause()->message(), "connect: connection refused");
  }
}

TEST(DialAndClose, SilentAddressTimesOutAfterAboutTheLimit) {
  auto silent = LoopbackListener::OpenSilent("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error().message();
  auto start = std::chrono::steady_clock::now();
  // With a single address PartialDeadline hands out the whole limit, so the timeout is due after
  // about 700 ms and not after a smaller share.
  auto dialed = DialAndClose("127.0.0.1", silent->port(), 700ms, NoLookupExpected);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(silent->port()) + ": i/o timeout");
  EXPECT_EQ(dialed.error().kind(), ErrorKind::Timeout);
  EXPECT_GE(elapsed, 650ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(DialAndClose, LookupFailuresKeepTheResolversText) {
  struct Case {
    const char* name;
    HostResolver resolve;
    std::string want;
  };
  // The first case fails inside the resolver and merely gains the "dial tcp" prefix. The other two
  // resolve successfully but leave no targets, the last because NumericHost rejects its entry, and
  // so reach Dial's own "no such host".
  const Case cases[] = {
      {"resolver error",
       [](const std::string& h) -> Result<std::vector<std::string>> {
         return Fail("lookup " + h + ": no such host");
       },
       "dial tcp: lookup nosuch.invalid: no such host"},
      {"empty answer", Answer({}), "dial tcp: lookup nosuch.invalid: no such host"},
      {"nothing numeric", Answer({"not-an-address"}),
       "dial tcp: lookup nosuch.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = DialAndClose("nosuch.invalid", 6112, 2s, c.resolve);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message(), c.want);
  }
}

TEST(DialAndClose, HangingResolverDoesNotHoldTheCallerPastTheLimit) {
  // The resolver thread outlives the call; the gate lets it go at the end of the test
  // and `finished` shows that it has run to its end before the test returns.
  // A future, not a std::latch: MinGW's libstdc++ 12 can miss a latch's wake-up.
  auto gate = std::make_shared<std::promise<void>>();
  auto release = gate->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto finishedFuture = finished->get_future();
  // Both captures are shared state held by value: the lookup thread runs on after DialAndClose has
  // returned.
  HostResolver hang = [release, finished](const std::string&) -> Result<std::vector<std::string>> {
    release.wait();
    finished->set_value();
    return std::vector<std::string>{"127.0.0.1"};
  };

  auto start = std::chrono::steady_clock::now();
  auto dialed = DialAndClose("realm.test", 6112, 500ms, hang);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Opened before the assertions, because a failing ASSERT returns at once and would leave the
  // lookup thread waiting.
  gate->set_value();

  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), "dial tcp: lookup realm.test: i/o timeout");
  EXPECT_EQ(dialed.error().kind(), ErrorKind::Timeout);
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(finishedFuture.wait_for(30s), std::future_status::ready);
}

TEST(DialAndClose, TriesTheNextAddressWithinTheSameLimit) {
  // 127.0.0.1 never answers; 127.0.0.2 (also loopback) listens on the same port.
  auto silent = LoopbackListener::OpenSilent("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error().message();
  auto second = LoopbackListener::Open("127.0.0.2", silent->port());
  ASSERT_TRUE(second) << second.error().message();

  // Half of 3500 ms is 1750 ms, below the two-second minimum, so the first address gets 2 s. About
  // 1.5 s then remain for the second, which as the last one may use all of it.
  auto dialed =
      DialAndClose("realm.test", silent->port(), 3500ms, Answer({"127.0.0.1", "127.0.0.2"}));
  EXPECT_TRUE(dialed) << dialed.error().message();
}

TEST(DialAndClose, ReportsTheFirstFailureWhenEveryAddressFails) {
  auto port = ClosedPort("127.0.0.1");
  ASSERT_TRUE(port) << port.error().message();
  auto dialed = DialAndClose("realm.test", *port, 2s, Answer({"127.0.0.1", "127.0.0.3"}));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(*port) + ": connect: connection refused");
}

TEST(DialAndClose, RefusesPortsOutsideTheTcpRange) {
  // The port is checked before the host is parsed, which is why the message carries the port
  // alone.
  auto dialed = DialAndClose("127.0.0.1", 70000, 2s, NoLookupExpected);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), "dial tcp: address 70000: invalid port");
}

TEST(SystemResolve, ReturnsNumericAddressesAsTheyAre) {
  // The single-element comparison also shows that an address is not listed once per socket type.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto resolved = SystemResolve(ip);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, std::vector<std::string>{ip});
  }
}

}  // namespace
}  // namespace tq
