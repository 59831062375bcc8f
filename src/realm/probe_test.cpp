/*
 * Exercises the address format and the probe over real sockets on the loopback address, so no
 * outside host is needed. Each probe test sets up one kind of peer (listening, closed, silent, or
 * a resolver that hangs) and compares the whole outcome: the flag, the latency and the exact error
 * text. The tests of the limit also time the call from outside, since a late return would not show
 * in the record.
 */
#include "realm/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/json.h"
#include "tests/support/loopback_listener.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::HasIPv6Loopback;
using test::LoopbackListener;

using Clock = std::chrono::steady_clock;

TEST(RealmAddress, BracketsIPv6LiteralsOnly) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 6112, "127.0.0.1:6112"},
      {"realm.example", 6112, "realm.example:6112"},
      {"::1", 6112, "[::1]:6112"},
      {"2001:db8::7", 80, "[2001:db8::7]:80"},
      {"fe80::1%eth0", 6112, "[fe80::1%eth0]:6112"},
      {"", 6112, ":6112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RealmAddress(c.host, c.port), c.want);
  }
}

TEST(CheckRealmStatus, ListeningRealmIsOnline) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    // The IPv4 round comes first because the skip leaves the whole test, not just this round.
    if (std::string(ip) == "::1" && !HasIPv6Loopback()) {
      GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    auto listener = LoopbackListener::Open(ip);
    ASSERT_TRUE(listener) << listener.error().message();

    RealmStatus status = CheckRealmStatus(ip, listener->port(), 2s);
    EXPECT_TRUE(status.Online) << status.Error;
    EXPECT_EQ(status.Host, ip);
    EXPECT_EQ(status.Port, listener->port());
    EXPECT_GE(status.LatencyMs, 0);
    EXPECT_EQ(status.Error, "");
    // The field has to be absent, not merely empty: `Fields` marks it `Omit::WhenEmpty`.
    EXPECT_EQ(ToJson(status).find("\"error\""), std::string::npos) << ToJson(status);
  }
}

TEST(CheckRealmStatus, ResolvesHostNamesThroughTheResolver) {
  auto listener = LoopbackListener::Open("127.0.0.1");
  ASSERT_TRUE(listener) << listener.error().message();
  std::string asked;
  // Answers with the loopback address for a name that is then never looked up for real, and
  // records what it was asked. The status must still carry the name, not the address it resolved
  // to.
  HostResolver resolve = [&asked](const std::string& host) -> Result<std::vector<std::string>> {
    asked = host;
    return std::vector<std::string>{"127.0.0.1"};
  };
  RealmStatus status = CheckRealmStatus("realm.test", listener->port(), 2s, resolve);
  EXPECT_TRUE(status.Online) << status.Error;
  EXPECT_EQ(asked, "realm.test");
  EXPECT_EQ(status.Host, "realm.test");
}

TEST(CheckRealmStatus, ClosedPortIsOfflineWithTheDialError) {
  auto port = ClosedPort("127.0.0.1");
  ASSERT_TRUE(port) << port.error().message();

  RealmStatus status = CheckRealmStatus("127.0.0.1", *port, 2s);
  EXPECT_FALSE(status.Online);
  EXPECT_EQ(status.Host, "127.0.0.1");
  EXPECT_EQ(status.Port, *port);
  EXPECT_EQ(status.LatencyMs, 0);
  EXPECT_EQ(status.Error,
            "dial tcp 127.0.0.1:" + std::to_string(*port) + ": connect: connection refused");
  EXPECT_NE(ToJson(status).find("\"error\":\"dial tcp 127.0.0.1:"), std::string::npos)
      << ToJson(status);
}

TEST(CheckRealmStatus, SilentRealmIsOfflineAfterAboutTheLimit) {
  auto silent = LoopbackListener::OpenSilent("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error().message();

  auto start = Clock::now();
  RealmStatus status = CheckRealmStatus("127.0.0.1", silent->port(), 800ms);
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(status.Online);
  EXPECT_EQ(status.LatencyMs, 0);
  EXPECT_EQ(status.Error, "dial tcp 127.0.0.1:" + std::to_string(silent->port()) + ": i/o timeout");
  // The lower bound shows that the limit was waited out, with 50 ms of slack for clocks and
  // timers. The upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, 750ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(CheckRealmStatus, LimitOfZeroOrLessMeansTwoSeconds) {
  auto silent = LoopbackListener::OpenSilent("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error().message();
  // Both sides of the probe's `limit <= zero` test: without the default, either value would leave
  // no time to dial and the call would end far sooner than 1900 ms.
  for (auto limit : {0ms, -1ms}) {
    SCOPED_TRACE(limit.count());
    auto start = Clock::now();
    RealmStatus status = CheckRealmStatus("127.0.0.1", silent->port(), limit);
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(status.Online);
    EXPECT_NE(status.Error.find("i/o timeout"), std::string::npos) << status.Error;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 12s);
  }
}

TEST(CheckRealmStatus, HangingResolverEndsWithTheLimit) {
  // The gate lets the resolver thread go once the probe has given up on it.
  // A future, not a std::latch: MinGW's libstdc++ 12 can miss a latch's wake-up.
  auto gate = std::make_shared<std::promise<void>>();
  // Shared because a plain future cannot be copied, and neither could a lambda holding one.
  auto release = gate->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto finishedFuture = finished->get_future();
  // Captures by value: the resolver call may still be running after the probe has returned, so it
  // must own its share of both promises' state.
  HostResolver hang = [release, finished](const std::string&) -> Result<std::vector<std::string>> {
    release.wait();
    finished->set_value();
    return Fail("lookup realm.test: released");
  };

  auto start = Clock::now();
  RealmStatus status = CheckRealmStatus("realm.test", 6112, 600ms, hang);
  auto elapsed = Clock::now() - start;
  // Opened only after the probe has returned. Any earlier and the resolver could answer with its
  // own "released" error in place of the timeout.
  gate->set_value();

  EXPECT_FALSE(status.Online);
  EXPECT_EQ(status.LatencyMs, 0);
  EXPECT_EQ(status.Error, "dial tcp: lookup realm.test: i/o timeout");
  EXPECT_GE(elapsed, 550ms);
  EXPECT_LT(elapsed, 10s);
  // Shows that the abandoned resolver call got past its wait, instead of staying blocked when the
  // test ends.
  EXPECT_EQ(finishedFuture.wait_for(30s), std::future_status::ready);
}

TEST(CheckRealmStatus, PortBeyondTheTcpRangeIsNotWrappedIntoOne) {
  // 2^32 + 6112 would become 6112 if it were narrowed to an int.
  const int64_t port = (int64_t{1} << 32) + 6112;
  RealmStatus status = CheckRealmStatus("127.0.0.1", port, 2s);
  EXPECT_FALSE(status.Online);
  // The record keeps the full 4294973408, so the reader sees the value that was refused.
  EXPECT_EQ(status.Port, port);
  EXPECT_EQ(status.Error, "dial tcp: address " + std::to_string(port) + ": invalid port");
}

}  // namespace
}  // namespace tq
