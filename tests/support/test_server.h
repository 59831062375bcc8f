// Loopback HTTP servers for tests: a raw one whose handler writes the exact bytes
// (so that faults such as a cut-off body or a reset can be staged), and a TLS one
// with a throwaway certificate authority made at run time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tq::test {

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The value of the first header called `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// One accepted connection as the handler sees it.
class ServerConn {
 public:
  ServerConn(std::intptr_t fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  /// Sends all of `bytes`; false when the peer has gone.
  bool Write(std::string_view bytes);
  /// A complete response with Content-Length (or, with `declareLength` false, a body
  /// ended by closing the connection).
  void Respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               bool declareLength = true);
  /// Closes the connection after the handler returns.
  void CloseAfter() { keepAlive_ = false; }
  /// Closes with a TCP reset at once.
  void Reset();
  /// Blocks until the peer closes the connection, the server stops or `limit` passes.
  void HoldOpen(std::chrono::milliseconds limit);

  bool keepAlive() const { return keepAlive_ && fd_ >= 0; }
  std::intptr_t fd() const { return fd_; }

 private:
  std::intptr_t fd_;  // A socket of either platform; -1 once closed.
  const std::atomic<bool>& stopping_;
  bool keepAlive_ = true;
};

class RawHttpServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerConn&)>;
  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;

  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void AcceptLoop();
  void Serve(std::intptr_t fd);

  Handler handler_;
  std::intptr_t listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::intptr_t> openFds_;
  // One thread per connection, and whether it has ended: ended ones are joined as new
  // connections come, so that a client making a connection per request (100,000 files
  // checked) does not run the process out of threads.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

/// Whether this build has the TLS test server below (it needs OpenSSL, which the
/// Windows build does not have).
bool TlsTestingAvailable();

/// A throwaway CA and a server certificate for 127.0.0.1 and localhost, written as
/// PEM files into `dir`.
struct TestCertificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
TestCertificates MakeTestCertificates(const std::string& dir);

/// A TLS server on 127.0.0.1 that answers every GET of `path` with `body`, and every
/// GET of a path in `redirects` with a 302 to its location.
class TlsFileServer {
 public:
  TlsFileServer(const TestCertificates& certs, std::string path, std::string body,
                const std::vector<std::pair<std::string, std::string>>& redirects = {});
  ~TlsFileServer();
  std::string Url() const;
  /// "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::test
