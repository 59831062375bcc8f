/*
 * Serves HTTP to tests over loopback in two ways: a hand-written plain server whose handler
 * decides what goes onto the socket, and a TLS server built on httplib that hands out one fixed
 * body. In the plain one, an acceptor thread starts a worker thread per connection, and the worker
 * reads request heads and calls the handler until the connection or the server ends. The mutex
 * guards the list of open descriptors, which the destructor uses to wake workers blocked on their
 * sockets. The certificates for the TLS server come from the openssl command-line tool.
 */
#include "platform/testing/test_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tq::testing {
namespace {

// Compares without regard to ASCII case, as HTTP header names require. The casts to unsigned char
// matter because tolower is undefined for negative values other than EOF.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A status not listed gets a placeholder phrase, so 204 goes out as "HTTP/1.1 204 Status"; clients
// go by the number.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

/// Reads one request head; false when the connection ended first.
bool ReadHead(int fd, std::string& pending, ServerRequest& req) {
  size_t end;
  // One recv may bring half a head or several heads at once, so the search runs over everything
  // gathered so far, including what an earlier call left in `pending`.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, end);
  // Bytes behind the blank line stay in `pending` for the next call, which keeps pipelined
  // requests intact.
  pending.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1" the first space is at 3 and the last at 6, so the target is the 2
  // characters from position 4, "/a".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers.clear();
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    // The last header line has no line end, as `head` stops before the blank line: find gives
    // npos, the line takes the rest, and the loop ends after it.
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

}  // namespace

// The first match wins. An absent header and an empty one both give an empty string; HasHeader
// tells them apart.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

bool ServerRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (IEquals(h.first, name)) return true;
  return false;
}

bool ServerConn::Write(std::string_view bytes) {
  // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // vanished client into a false return instead of a SIGPIPE that would end the test process.
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

void ServerConn::Respond(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         bool declareLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (status == 204 || status == 304) {
    body = {};  // These answers never carry a body.
  } else if (declareLength) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  } else {
    // Without a length, the client recognises the end of the body by the connection closing.
    head += "Connection: close\r\n";
    CloseAfter();
  }
  head += "\r\n";
  Write(head.append(body));
}

void ServerConn::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset, so the client sees a
  // broken connection rather than an orderly end.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(fd_, SHUT_RD);
  ::close(fd_);
  // Tells Write to send nothing more and Serve not to close the descriptor again, whose number may
  // by then belong to another connection.
  fd_ = -1;
}

void ServerConn::HoldOpen(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < until && fd_ >= 0) {
    // Waits in slices of 20 ms so that a stopping server is noticed soon. Whatever the client
    // sends is thrown away; its closing the connection ends the wait early.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[512];
      if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
    }
  }
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets the system pick a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the listening socket and the port are in place.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  // Set before the shutdown, so that the acceptor, woken by a failing accept, sees it and returns.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // After this join no connection can be added, so the lists below are complete.
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined outside the lock, because each worker takes the mutex on its way out of Serve.
  for (auto& t : workers_) t.join();
}

std::string RawHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawHttpServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    // A failed accept while the server runs concerns a single attempt, so the loop tries again.
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawHttpServer::Serve(int fd) {
  std::string pending;
  ServerConn conn(fd, stopping_);
  ServerRequest req;
  while (!stopping_ && ReadHead(fd, pending, req)) {
    ++requests_;
    handler_(req, conn);
    if (!conn.keepAlive()) break;
  }
  std::lock_guard lock(mutex_);
  // Taken off the list before the close and under the same lock, so the destructor does not shut
  // down a number that this close has freed for reuse.
  std::erase(openFds_, fd);
  if (conn.fd() >= 0) ::close(fd);
}

// Makes a throwaway authority and a server certificate signed by it, valid for two days. `dir`
// must exist, and openssl must be on the path.
TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it. Clients match the address they connect to against these alternative names.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n";
  const std::string q = "'" + dir + "/";
  std::string cmd =
      "cd " + q + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=tq-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf";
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

TlsFileServer::TlsFileServer(const TestCertificates& certs, std::string path, std::string body)
    : impl_(std::make_unique<Impl>(certs)) {
  impl_->path = path;
  // The handler holds its own copy of the body, since it runs long after the constructor has
  // returned.
  impl_->server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // Binding here rather than on the thread makes the port known, and Url usable, once the
  // constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("tls test server: cannot listen");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

TlsFileServer::~TlsFileServer() {
  // listen_after_bind blocks its thread until the server is stopped, so this has to precede the
  // join.
  impl_->server.stop();
  impl_->thread.join();
}

std::string TlsFileServer::Url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + impl_->path; }

}  // namespace tq::testing
