// Builds without OpenSSL have no TLS test server; the tests that need one skip.
#include <stdexcept>

#include "tests/support/test_server.h"

namespace tq::test {

bool TlsTestingAvailable() { return false; }

TestCertificates MakeTestCertificates(const std::string&) {
  throw std::runtime_error("no TLS test server in this build");
}

struct TlsFileServer::Impl {};

TlsFileServer::TlsFileServer(const TestCertificates&, std::string, std::string,
                             const std::vector<std::pair<std::string, std::string>>&) {
  throw std::runtime_error("no TLS test server in this build");
}

TlsFileServer::~TlsFileServer() = default;

std::string TlsFileServer::Url() const { return {}; }

std::string TlsFileServer::Url(std::string_view) const { return {}; }

}  // namespace tq::test
