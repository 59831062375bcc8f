// An nginx of a test's own on 127.0.0.1, serving a folder over TLS with HTTP/2 offered
// (ALPN) beside HTTP/1.1, a file's ".gz" copy in its place to a client that takes gzip
// (gzip_static), and logging for each request the protocol it came over, the connection
// that carried it and the body bytes sent. POSIX only; test-only.
//
//   if (!test::NginxAvailable()) GTEST_SKIP() << "no nginx on this machine";
//   test::NginxServer server(certs, root);
//   ... fetch server.Url("/a.bin") with certs.caFile ...
//   for (const test::LoggedRequest& r : server.Log()) EXPECT_EQ(r.protocol, "HTTP/2.0");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_server.h"

namespace tq::test {

/// Whether this machine has an nginx that the tests can start.
bool NginxAvailable();

struct LoggedRequest {
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  std::string connection;  // The serial number nginx gives each connection.
  std::string target;
  int64_t bodyBytes = 0;  // As sent: a compressed copy's size where nginx sent one.
};

class NginxServer {
 public:
  /// Serves `root` with the certificate of `certs`; throws when nginx does not start.
  NginxServer(const TestCertificates& certs, const std::string& root);
  /// Serves `root` over plain HTTP, keeping its configuration and logs in `workDir`.
  NginxServer(const std::string& root, const std::string& workDir);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;

  /// "https://127.0.0.1:<port>" (plain: "http://...") followed by `path`.
  std::string Url(std::string_view path) const;
  /// The requests answered so far, in the order nginx logged them. nginx writes a
  /// request's line only after its answer has gone, so a client may be done before the
  /// line is there: this waits up to five seconds for at least `expected` lines.
  std::vector<LoggedRequest> Log(size_t expected = 0) const;

 private:
  struct Impl;
  void Start(const std::string& root, const std::string& listen);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::test
