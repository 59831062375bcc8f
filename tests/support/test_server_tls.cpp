// The TLS test server on cpp-httplib with OpenSSL, and its certificates.
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_server.h"

namespace tq::test {

bool TlsTestingAvailable() { return true; }

// Runs three openssl steps in the shell: a self-signed authority, a server key with its signing
// request, then the server certificate signed by that authority. They are joined with &&, so one
// failure fails the whole command and throws.
TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. Clients that connect by IP address check it against subjectAltName.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n";
  const std::string q = "'" + dir + "/";
  std::string cmd = "cd " + q +
                    "' && "
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.pem -days 2 -subj /CN=tq-test-ca && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out server.pem -days 2 -extfile ext.cnf";
  // The parentheses make the redirection cover every step, not just the last.
  cmd = "(" + cmd + ") >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("test certificates: openssl failed");
  return c;
}

struct TlsFileServer::Impl {
  httplib::SSLServer server;
  int port = 0;
  std::string path;
  std::thread thread;
  Impl(const TestCertificates& certs) : server(certs.certFile.c_str(), certs.keyFile.c_str()) {}
};

TlsFileServer::TlsFileServer(const TestCertificates& certs, std::string path, std::string body,
                             const std::vector<std::pair<std::string, std::string>>& redirects)
    : impl_(std::make_unique<Impl>(certs)) {
  impl_->path = path;
  // The body is captured by value, since requests arrive after the constructor's arguments are
  // gone.
  impl_->server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  for (const auto& [from, location] : redirects)
    impl_->server.Get(from, [location](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(location, 302);
    });
  // Binding happens before the thread starts, so the port chosen by the system is known, and Url
  // works, once the constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("tls test server: cannot listen");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

TlsFileServer::~TlsFileServer() {
  impl_->server.stop();
  // The thread uses the server inside impl_, so it must end before impl_ is freed.
  impl_->thread.join();
}

std::string TlsFileServer::Url() const { return Url(impl_->path); }

std::string TlsFileServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

}  // namespace tq::test
