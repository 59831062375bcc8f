#include "platform/transfer_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "tests/support/file_contents.h"
#include "tests/support/test_server.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

std::unique_ptr<HttpResponse> Open(HttpClient& client, const CancelContext& ctx,
                                   const std::string& url,
                                   std::optional<StallLimit> stall = std::nullopt) {
  auto request = NewGetRequest(url);
  EXPECT_TRUE(request);
  request->stall = stall;
  auto response = client.Get(ctx, *request);
  EXPECT_TRUE(response) << response.error().message();
  return response ? std::move(*response) : nullptr;
}

/// Serves `content` in pieces of 32 KiB, 5 ms apart: a body that lasts long enough to be
/// paused half-way, however busy the machine.
void ServePaced(ServerConn& conn, const std::string& content) {
  conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
  for (size_t at = 0; at < content.size(); at += 32 * 1024) {
    if (!conn.Write(std::string_view(content).substr(at, 32 * 1024))) return;
    std::this_thread::sleep_for(5ms);
  }
}

/// Resumes the gate when the test ends, also when an assertion ends it early: a read
/// held at a paused gate would keep its reader's thread from ever ending.
struct ResumeAtEnd {
  TransferGate& gate;
  ~ResumeAtEnd() { gate.Resume(); }
};

/// Reads a body to its end on a thread of its own, counting what has arrived.
class Reader {
 public:
  explicit Reader(std::unique_ptr<HttpResponse> response)
      : response_(std::move(response)), thread_([this] { Run(); }) {}
  ~Reader() { thread_.join(); }

  size_t Received() const { return received_.load(); }
  /// Waits until the body has ended or failed; its text, or the error.
  Result<std::string> Body() {
    thread_.join();
    thread_ = std::thread([] {});
    if (error_) return Fail(*error_);
    return data_;
  }

 private:
  void Run() {
    std::vector<char> buf(16384);
    for (;;) {
      auto read = response_->Read(buf);
      if (!read) {
        error_ = read.error();
        return;
      }
      data_.append(buf.data(), read->size);
      received_ = data_.size();
      if (read->end) return;
    }
  }

  std::unique_ptr<HttpResponse> response_;
  std::string data_;
  std::optional<Error> error_;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

TEST(TransferGate, APauseHoldsEveryTransferAndItsRequestsAndResumeGoesOnWhereEachWas) {
  const std::string content = PatternBytes(4 << 20);
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) { ServePaced(conn, content); });
  auto client = NewHttpClient({});
  CancelContext ctx;

  Reader first(Open(*client, ctx, server.Url("/a")));
  Reader second(Open(*client, ctx, server.Url("/b")));
  const ResumeAtEnd resume{client->Gate()};
  while (first.Received() == 0 || second.Received() == 0) std::this_thread::sleep_for(1ms);
  client->Gate().Pause();
  // A read let through just before the pause may still finish; after that, nothing moves.
  std::this_thread::sleep_for(200ms);
  const size_t held[] = {first.Received(), second.Received()};
  ASSERT_LT(held[0], content.size());
  ASSERT_LT(held[1], content.size());

  Result<std::unique_ptr<HttpResponse>> third = Fail("not sent");
  std::thread requester([&] { third = client->Get(ctx, *NewGetRequest(server.Url("/c"))); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.Received(), held[0]);
  EXPECT_EQ(second.Received(), held[1]);
  EXPECT_EQ(server.requests(), 2) << "a request made during the pause waits for the resume";

  EXPECT_EQ(client->Gate().Pauses(), 1u);
  client->Gate().Resume();
  requester.join();
  ASSERT_TRUE(third) << third.error().message();
  for (Reader* reader : {&first, &second}) {
    auto body = reader->Body();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == content);
  }
  EXPECT_EQ(server.requests(), 3) << "each body went on where it was, without a new request";
}

TEST(TransferGate, TimeHeldCountsTowardsNeitherTheStallWindowNorTheClientLimit) {
  RawHttpServer server([](const ServerRequest&, ServerConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      conn.Write(std::string(1000, 'x'));
      std::this_thread::sleep_for(10ms);
    }
  });
  auto client = NewHttpClient({.timeout = 300ms, .caFile = {}});
  CancelContext ctx;
  for (auto stall : {std::optional<StallLimit>(), std::optional(StallLimit{1000, 250ms})}) {
    SCOPED_TRACE(stall ? "a body bounded by its progress" : "a body bounded by the client's limit");
    auto response = Open(*client, ctx, server.Url("/slow"), stall);
    ASSERT_TRUE(response);
    std::vector<char> buf(1000);
    ASSERT_TRUE(response->Read(buf));
    client->Gate().Pause();
    std::thread resumer([&] {
      std::this_thread::sleep_for(700ms);
      client->Gate().Resume();
    });
    Reader rest(std::move(response));
    auto body = rest.Body();
    resumer.join();
    ASSERT_TRUE(body) << body.error().message();
  }
}

TEST(TransferGate, TheEndOfTheContextEndsAWaitAtTheGate) {
  const std::string content = PatternBytes(1 << 20);
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) { conn.Respond(200, content); });
  auto client = NewHttpClient({});
  CancelContext ctx;
  auto response = Open(*client, ctx, server.Url("/a"));
  ASSERT_TRUE(response);
  client->Gate().Pause();
  Reader held(std::move(response));
  std::thread requester([&] {
    auto sent = client->Get(ctx, *NewGetRequest(server.Url("/b")));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::Canceled);
  });
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  requester.join();
  auto body = held.Body();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "context canceled");
  EXPECT_EQ(server.requests(), 1);
}

// How close to the limit a transfer comes is the benchmark's to measure; here, what
// the gate grants never runs ahead of the limit by more than its burst.
TEST(TransferGate, GrantsNoMoreThanTheLimitAllowsSinceItWasSet) {
  TransferGate gate;
  constexpr int64_t kRate = 200'000;
  gate.SetRateLimit(kRate);
  CancelContext ctx;
  const auto start = TransferGate::Clock::now();
  int64_t granted = 0;
  for (int i = 0; i < 40; ++i) {
    auto admitted = gate.Admit(ctx, 65536);
    ASSERT_TRUE(admitted);
    ASSERT_GE(admitted->bytes, 1u);
    ASSERT_LE(admitted->bytes, 65536u);
    // Half of each grant is handed back, as a short read does.
    gate.Unused(admitted->bytes / 2);
    granted += static_cast<int64_t>(admitted->bytes - admitted->bytes / 2);
  }
  const double seconds = std::chrono::duration<double>(TransferGate::Clock::now() - start).count();
  EXPECT_LE(static_cast<double>(granted), kRate * seconds + kRate / 4.0 + 1);

  gate.SetRateLimit(0);
  auto unlimited = gate.Admit(ctx, 1 << 20);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->bytes, 1u << 20);
}

}  // namespace
}  // namespace tq
