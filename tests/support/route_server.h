// A loopback HTTP server of fixed bodies by path that keeps, in order, the target of
// every request it was sent. A path without a body answers 404. A body routed as
// compressed is sent gzip-encoded to a request that takes gzip, as a server with a
// compressed copy of the file sends it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/gzip_stored.h"
#include "tests/support/test_server.h"

namespace tq::test {

/// `requested` with each manifest put before its signature where the two came right
/// after each other in either order: a launcher asks for them together.
inline std::vector<std::string> ManifestsBeforeSignatures(std::vector<std::string> requested) {
  const auto signatureOf = [](const std::string& path) {
    const size_t query = path.find('?');
    return query == std::string::npos ? path + ".sig"
                                      : path.substr(0, query) + ".sig" + path.substr(query);
  };
  for (size_t i = 0; i + 1 < requested.size();) {
    if (signatureOf(requested[i + 1]) == requested[i]) std::swap(requested[i], requested[i + 1]);
    i += signatureOf(requested[i]) == requested[i + 1] ? 2 : 1;
  }
  return requested;
}

class RouteServer {
 public:
  RouteServer()
      : server_([this](const ServerRequest& req, ServerConn& conn) {
          std::lock_guard lock(mu_);
          requested_.push_back(req.target);
          auto found = routes_.find(req.target);
          if (found == routes_.end()) return conn.Respond(404, "not found");
          if (compressed_.contains(req.target) &&
              req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
            ++sentCompressed_;
            return conn.Respond(200, GzipStored(found->second), {{"Content-Encoding", "gzip"}});
          }
          conn.Respond(200, found->second);
        }) {}

  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const { return server_.Url(path); }
  void Route(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(body);
  }
  void RouteCompressed(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    compressed_.insert(path);
    routes_[path] = std::move(body);
  }
  /// Forgets every route and every request.
  void Clear() {
    std::lock_guard lock(mu_);
    routes_.clear();
    compressed_.clear();
    requested_.clear();
  }
  /// How many answers went out compressed.
  int sentCompressed() {
    std::lock_guard lock(mu_);
    return sentCompressed_;
  }
  /// The targets asked for, each manifest before its signature.
  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return ManifestsBeforeSignatures(requested_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::set<std::string> compressed_;
  int sentCompressed_ = 0;
  std::vector<std::string> requested_;
  RawHttpServer server_;
};

}  // namespace tq::test
