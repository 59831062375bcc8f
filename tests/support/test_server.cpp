#include "tests/support/test_server.h"

#include <cctype>
#include <stdexcept>

#include "tests/support/sockets.h"

namespace tq::test {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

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

/// Reads one request head; false when the connection ended or the server stops first.
/// Waits in short slices: a receive blocked on Winsock (under Wine at least) is not
/// woken by shutting the socket down from another thread. Bytes that start no request
/// (a TLS handshake, say) are answered as a web server answers them, and end the
/// connection.
bool ReadHead(SocketFd fd, std::string& pending, ServerRequest& req,
              const std::atomic<bool>& stopping) {
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    PollFd p{fd, POLLIN, 0};
    const int ready = PollSockets(&p, 1, 20);
    if (stopping) return false;
    if (ready < 0) return false;
    if (ready == 0) continue;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && WouldBlock(LastSocketError())) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    if (!std::isupper(static_cast<unsigned char>(pending[0]))) {
      constexpr std::string_view kBadRequest =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // The connection ends either way; a peer that has gone misses nothing.
      (void)::send(fd, kBadRequest.data(), static_cast<int>(kBadRequest.size()), kNoSignal);
      return false;
    }
  }

  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers.clear();
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

}  // namespace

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
  // The socket does not block: a client that leaves a body unread fills its buffers,
  // and a send blocked on them would keep the server from stopping (a blocked send on
  // Winsock, under Wine at least, is not woken by shutting the socket down).
  while (!bytes.empty() && fd_ != -1 && !stopping_) {
    const auto n =
        ::send(static_cast<SocketFd>(fd_), bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || !WouldBlock(LastSocketError())) return false;
    PollFd p{static_cast<SocketFd>(fd_), POLLOUT, 0};
    if (PollSockets(&p, 1, 20) < 0) return false;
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
    head += "Connection: close\r\n";
    CloseAfter();
  }
  head += "\r\n";
  Write(head.append(body));
}

void ServerConn::Reset() {
  linger lg{1, 0};
  ::setsockopt(static_cast<SocketFd>(fd_), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&lg), sizeof lg);
  ::shutdown(static_cast<SocketFd>(fd_), kShutRead);
  CloseSocket(static_cast<SocketFd>(fd_));
  fd_ = -1;
}

void ServerConn::HoldOpen(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < until && fd_ != -1) {
    PollFd p{static_cast<SocketFd>(fd_), POLLIN, 0};
    if (PollSockets(&p, 1, 20) > 0) {
      // Readable: the peer sent more (which is dropped) or has gone.
      char buf[512];
      const auto n = ::recv(static_cast<SocketFd>(fd_), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && !WouldBlock(LastSocketError()))) return;
    }
  }
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  StartSockets();
  const SocketFd listener = NewSocket(AF_INET, false);
  listenFd_ = static_cast<std::intptr_t>(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == kNoSocket ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0)
    throw std::runtime_error("test server: cannot listen");
  SockLen len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // Wakes the acceptor: shutting down a listening socket is enough on Linux, while
  // Winsock needs the socket closed (its accept then fails).
  ::shutdown(static_cast<SocketFd>(listenFd_), kShutBoth);
#ifdef _WIN32
  CloseSocket(static_cast<SocketFd>(listenFd_));
  acceptor_.join();
#else
  acceptor_.join();
  CloseSocket(static_cast<SocketFd>(listenFd_));
#endif
  {
    std::lock_guard lock(mutex_);
    for (std::intptr_t fd : openFds_) ::shutdown(static_cast<SocketFd>(fd), kShutBoth);
  }
  for (auto& w : workers_) w.thread.join();
}

std::string RawHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawHttpServer::AcceptLoop() {
  while (!stopping_) {
    const SocketFd accepted = ::accept(static_cast<SocketFd>(listenFd_), nullptr, nullptr);
    if (accepted == kNoSocket) {
      if (stopping_) return;
      continue;
    }
    const auto fd = static_cast<std::intptr_t>(accepted);
    ++connections_;
    SetNonBlocking(accepted);  // Reads and writes wait in slices, checking `stopping_`.
    int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    std::erase_if(workers_, [](Worker& w) {
      if (!w.ended->load()) return false;
      w.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, ended] {
                          Serve(fd);
                          ended->store(true);
                        }),
                        ended});
  }
}

void RawHttpServer::Serve(std::intptr_t fd) {
  std::string pending;
  ServerConn conn(fd, stopping_);
  ServerRequest req;
  while (!stopping_ && ReadHead(static_cast<SocketFd>(fd), pending, req, stopping_)) {
    ++requests_;
    handler_(req, conn);
    if (!conn.keepAlive()) break;
  }
  std::lock_guard lock(mutex_);
  std::erase(openFds_, fd);
  if (conn.fd() != -1) CloseSocket(static_cast<SocketFd>(fd));
}

}  // namespace tq::test
