// A paused update: every transfer holds where it is, and once resumed the run fetches
// the rest of each file only, in the same run, also when the host closed the
// connection that the pause kept waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/host_health.h"
#include "update/requests.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

constexpr char kETag[] = "\"v1\"";

/// One large file, served in pieces at a pace and with a validator, that keeps what it
/// sent for each request; with `cutAt`, the first answer stops there and closes its
/// connection once told to (`Cut`).
class PacedServer {
 public:
  explicit PacedServer(std::string content, int64_t cutAt = -1)
      : content_(std::move(content)),
        cutAt_(cutAt),
        server_([this](const ServerRequest& req, ServerConn& conn) { Serve(req, conn); }) {}

  std::string Url() const { return server_.Url("/big.mpq"); }
  std::string Base() const { return server_.Url("/"); }
  void Cut() { cut_ = true; }

  struct Sent {
    std::string range;  // The Range header asked for; empty: the whole file.
    int64_t bytes = 0;  // The body bytes sent.
  };
  std::vector<Sent> Requests() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Serve(const ServerRequest& req, ServerConn& conn) {
    size_t first = 0;
    const std::string range = req.Header("Range");
    if (!range.empty() && req.Header("If-Range") == kETag)
      first = std::stoul(range.substr(std::string("bytes=").size()));
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = sent_.size();
      sent_.push_back({range, 0});
    }
    const std::string rest = content_.substr(first);
    std::string head = first == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
    head += "ETag: " + std::string(kETag) + "\r\nAccept-Ranges: bytes\r\n";
    if (first != 0)
      head += "Content-Range: bytes " + std::to_string(first) + "-" +
              std::to_string(content_.size() - 1) + "/" + std::to_string(content_.size()) + "\r\n";
    head += "Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n";
    if (!conn.Write(head)) return;
    constexpr size_t kPiece = 32 * 1024;
    for (size_t at = 0; at < rest.size(); at += kPiece) {
      if (index == 0 && cutAt_ >= 0 && at >= static_cast<size_t>(cutAt_)) {
        while (!cut_) std::this_thread::sleep_for(5ms);
        conn.CloseAfter();
        return;
      }
      const std::string_view piece = std::string_view(rest).substr(at, kPiece);
      if (!conn.Write(piece)) return;
      {
        std::lock_guard lock(mu_);
        sent_[index].bytes += static_cast<int64_t>(piece.size());
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::string content_;
  const int64_t cutAt_;
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::vector<Sent> sent_;
  RawHttpServer server_;
};

/// A response that counts what its reads deliver.
class CountedResponse : public ForwardingResponse {
 public:
  CountedResponse(std::unique_ptr<HttpResponse> inner, std::atomic<int64_t>& count)
      : ForwardingResponse(std::move(inner)), count_(count) {}
  Result<BodyRead> Read(std::span<char> buf) override {
    auto read = ForwardingResponse::Read(buf);
    if (read) count_ += static_cast<int64_t>(read->size);
    return read;
  }

 private:
  std::atomic<int64_t>& count_;
};

/// The real client, with a count of the body bytes the run has read.
class CountingClient : public HttpClient {
 public:
  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override {
    auto response = TQ_TRY(inner_->Get(ctx, request));
    return std::unique_ptr<HttpResponse>(
        std::make_unique<CountedResponse>(std::move(response), read_));
  }
  TransferGate& Gate() override { return inner_->Gate(); }
  int64_t Read() const { return read_.load(); }

 private:
  std::shared_ptr<HttpClient> inner_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  std::atomic<int64_t> read_{0};
};

class PausedRunTest : public ::testing::Test {
 protected:
  /// Starts the run of one file from `server` (and `mirror`, when given) on a thread of
  /// its own.
  void Start(PacedServer& server, PacedServer* mirror = nullptr) {
    manifest_ = Manifest{
        "2.0",
        "",
        {},
        {{"data/big.mpq", server.Url(), Digest(content_), static_cast<int64_t>(content_.size())}}};
    if (mirror) {
      manifest_.BaseURL = server.Base();
      manifest_.Mirrors = {mirror->Base()};
    }
    run_ = std::thread([this] {
      result_ =
          SyncFiles(ctx_, client_, modDir_, &manifest_, [](ProgressEvent) {}, {.hosts = &health_});
      ended_ = true;
    });
  }
  /// Waits until the run has read `bytes` of the file (or ended without them).
  void AwaitRead(int64_t bytes) {
    while (client_->Read() < bytes && !ended_) std::this_thread::sleep_for(1ms);
  }
  void Finish() {
    run_.join();
    ASSERT_TRUE(result_) << result_.error().message();
    EXPECT_EQ(result_->Updated, std::vector<std::string>{"data/big.mpq"});
    EXPECT_EQ(Digest(ReadWhole(modDir_ + "/data/big.mpq")), Digest(content_));
  }

  const std::string content_ = PatternBytes(3 << 20);
  TempDir dir_;
  std::string modDir_ = dir_.path() + "/TarnquillD2";
  std::shared_ptr<CountingClient> client_ = std::make_shared<CountingClient>();
  CancelContext ctx_;
  Manifest manifest_;
  HostHealth health_;
  Result<UpdateSummary> result_ = Fail("not run");
  std::atomic<bool> ended_{false};
  std::thread run_;
};

TEST_F(PausedRunTest, HoldsEveryByteWhilePausedAndFetchesOnlyTheRestOnceResumed) {
  PacedServer server(content_);
  Start(server);
  AwaitRead(256 * 1024);
  client_->Gate().Pause();
  // A read let through just before the pause may still finish; after that, nothing moves.
  std::this_thread::sleep_for(200ms);
  const int64_t held = client_->Read();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(client_->Read(), held);
  EXPECT_LT(held, static_cast<int64_t>(content_.size()));

  client_->Gate().Resume();
  Finish();
  const auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 1u) << "the run went on with the same request";
  EXPECT_EQ(sent[0].bytes, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(client_->Read(), static_cast<int64_t>(content_.size()));
}

TEST_F(PausedRunTest, AHostThatClosedThePausedConnectionSendsTheRestOnly) {
  const int64_t cutAt = 1536 * 1024;
  PacedServer server(content_, cutAt);
  Start(server);
  AwaitRead(256 * 1024);
  client_->Gate().Pause();
  server.Cut();
  std::this_thread::sleep_for(300ms);
  client_->Gate().Resume();
  Finish();

  const auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].range, "");
  EXPECT_EQ(sent[0].bytes, cutAt);
  EXPECT_EQ(sent[1].range, "bytes=" + std::to_string(cutAt) + "-");
  EXPECT_EQ(sent[0].bytes + sent[1].bytes, static_cast<int64_t>(content_.size()))
      << "no byte came twice";
}

TEST_F(PausedRunTest, AConnectionClosedDuringAPauseLeavesNoHostOfTheRelease) {
  const int64_t cutAt = 1536 * 1024;
  PacedServer server(content_, cutAt), mirror(content_);
  Start(server, &mirror);
  AwaitRead(256 * 1024);
  client_->Gate().Pause();
  server.Cut();
  std::this_thread::sleep_for(300ms);
  client_->Gate().Resume();
  Finish();
  EXPECT_EQ(health_.Report().left, std::vector<PassedOver>{});
  // The rest came once, from whichever host the file turned to.
  int64_t sent = 0;
  for (PacedServer* host : {&server, &mirror})
    for (const auto& request : host->Requests()) sent += request.bytes;
  EXPECT_EQ(sent, static_cast<int64_t>(content_.size()));
}

}  // namespace
}  // namespace tq
