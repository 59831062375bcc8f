/*
 * Runs nginx as a child process for a test and reads back its access log. Both constructors choose
 * a folder and a scheme, then call Start, which writes the configuration, launches nginx and
 * returns once its port takes connections, or throws. Url and Log work from what Impl keeps, and
 * the destructor stops the process and waits for it.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sockets.h"

namespace tq::test {
namespace {

std::string NginxProgram() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

}  // namespace

bool NginxAvailable() { return !NginxProgram().empty(); }

struct NginxServer::Impl {
  std::string dir;
  std::string scheme;
  int port = 0;
  std::unique_ptr<Child> nginx;
};

NginxServer::NginxServer(const TestCertificates& certs, const std::string& root)
    : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::filesystem::path(certs.caFile).parent_path().string() + "/nginx";
  impl_->scheme = "https";
  Start(root, " ssl http2;\n    ssl_certificate " + certs.certFile + ";\n    ssl_certificate_key " +
                  certs.keyFile + ";\n");
}

NginxServer::NginxServer(const std::string& root, const std::string& workDir)
    : impl_(std::make_unique<Impl>()) {
  impl_->dir = workDir;
  impl_->scheme = "http";
  Start(root, ";\n");
}

void NginxServer::Start(const std::string& root, const std::string& listen) {
  std::filesystem::create_directories(impl_->dir + "/temp");
  const std::string& d = impl_->dir;
  // ClosedPort releases the port before nginx binds it, so another process can take it in between;
  // each attempt picks a port anew.
  for (int attempt = 0; attempt < 5 && !impl_->nginx; ++attempt) {
    impl_->port = ClosedPort("127.0.0.1").value();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts. The field order in log_format must match the order in which Log reads them.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\n"
        << "pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  log_format tq '$server_protocol $connection $uri $body_bytes_sent';\n"
        << "  access_log " << d << "/access.log tq;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << d << "/temp/body;\n"
        << "  proxy_temp_path " << d << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/temp/scgi;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << impl_->port << listen << "    root " << root << ";\n"
        << "    gzip_static on;\n"
        << "  }\n}\n";
    auto nginx = std::make_unique<Child>(
        NginxProgram(),
        std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    // 200 polls 25 ms apart give nginx about five seconds; if it exits, the wait ends early.
    for (int waited = 0; waited < 200 && nginx->Running(); ++waited) {
      if (Accepts("127.0.0.1", impl_->port)) {
        impl_->nginx = std::move(nginx);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (!impl_->nginx) {
    std::ifstream log(d + "/error.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("nginx did not start: " + text.str());
  }
}

NginxServer::~NginxServer() {
  // The destructor does not run when a constructor throws, so impl_->nginx is set here.
  impl_->nginx->Terminate();
  impl_->nginx->Wait();
}

std::string NginxServer::Url(std::string_view path) const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<LoggedRequest> NginxServer::Log(size_t expected) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each pass reads the whole log into a fresh list, so no line is counted twice. After the
    // deadline a shorter list is returned without an error.
    std::vector<LoggedRequest> requests;
    std::ifstream log(impl_->dir + "/access.log");
    for (LoggedRequest r; log >> r.protocol >> r.connection >> r.target >> r.bodyBytes;)
      requests.push_back(r);
    if (requests.size() >= expected || std::chrono::steady_clock::now() > deadline) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tq::test
