// The HTTP client on libcurl.
//
// Each request runs on its own easy handle inside a multi handle that the caller's
// thread drives itself: Get() pumps the transfer until the final response's headers
// are in, and every Read() pumps it until the next bytes of the body have arrived.
// The write callback copies the bytes straight into the caller's buffer and pauses
// the transfer as soon as the buffer cannot take a whole further piece, so nothing
// is received ahead of the reader and one response holds no more than one piece
// beyond the caller's buffer. Waiting happens in slices of at most 100 ms, between
// which the context is checked.
//
// Redirects are followed here rather than by curl, so that every hop is held to the
// scheme rule and the count, and one deadline covers the whole chain.
//
// Connections are kept in the multi handles: the client holds a small pool of idle
// multi handles, and a request borrows one for its lifetime. A multi handle is thus
// only ever driven by one thread at a time, which curl requires (its shared
// connection cache is not safe across threads); the DNS and TLS session caches are
// shared between all of them through a share handle with locks.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/http_common.h"

namespace tq {
namespace {

constexpr size_t kChunk = 65536;
constexpr int kMaxRedirects = 10;
constexpr size_t kIdleMultis = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLowerChar(x) == AsciiLowerChar(y);
         });
}

std::string_view TrimHeaderValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

std::string LowerFirst(std::string text) {
  // "Connection refused" reads "connection refused"; "SSL ..." keeps its capitals.
  if (!text.empty() && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = AsciiLowerChar(text[0]);
  return text;
}

/// An owned curl URL handle.
struct Url {
  CURLU* h = curl_url();
  Url() = default;
  Url(const Url&) = delete;
  ~Url() { curl_url_cleanup(h); }

  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

/// Parses an absolute address (or, with `base`, one relative to it) into `url`.
std::optional<std::string> ParseUrl(Url& url, const std::string& text, const std::string* base) {
  if (HasControlCharacter(text)) return "net/url: invalid control character in URL";
  if (base &&
      curl_url_set(url.h, CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "invalid base URL";
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return LowerFirst(curl_url_strerror(rc));
  return std::nullopt;
}

/// The client's shared state; requests keep it alive while they run.
class Shared {
 public:
  explicit Shared(const HttpClientOptions& options) : options_(options) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
    curl_share_cleanup(share_);
  }
  Shared(const Shared&) = delete;

  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

  CURLM* TakeMulti() {
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void ReturnMulti(CURLM* m) {
    {
      std::lock_guard lock(poolMutex_);
      if (idle_.size() < kIdleMultis) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex poolMutex_;
  std::vector<CURLM*> idle_;
};

/// One transfer: an easy handle inside a borrowed multi handle.
class Transfer {
 public:
  Transfer(std::shared_ptr<Shared> shared, const http::Limits& limits)
      : shared_(std::move(shared)), limits_(limits) {}
  ~Transfer() { Release(); }
  Transfer(const Transfer&) = delete;

  /// Starts the GET; false (with the error) when curl refuses to set it up.
  std::optional<std::string> Start(const std::string& url, const std::vector<HttpHeader>& headers) {
    url_ = url;
    multi_ = shared_->TakeMulti();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return "out of memory";
    for (const auto& h : headers) {
      std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
      curl_slist* next = curl_slist_append(headerList_, line.c_str());
      if (next == nullptr) return "out of memory";
      headerList_ = next;
    }
    const auto& options = shared_->options();
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    // HTTP/1.1 keeps pausing and resuming a transfer simple and cheap.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return "cannot start the transfer";
    added_ = true;
    return std::nullopt;
  }

  /// Pumps until the final response's headers have arrived (or the transfer ended).
  Status AwaitHeaders() {
    for (;;) {
      Pump();
      if (done_ && result_ != CURLE_OK) return Fail(TransferError());
      if (headersDone_ || done_) return {};
      if (auto e = limits_.Check(false)) return Fail(*e);
      Wait();
    }
  }

  int StatusCode() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }
  int64_t ContentLength() const {
    if (encoded_) return -1;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      return -1;
    return length;
  }
  const std::string& Location() const { return location_; }
  const std::string& url() const { return url_; }

  Result<BodyRead> Read(std::span<char> buf) {
    if (pendingError_) return Fail(*pendingError_);
    if (ended_) return BodyRead{0, true};
    size_t cap = std::min(buf.size(), kChunk);
    if (cap == 0) return BodyRead{0, false};
    if (auto e = limits_.Check(true)) return Fail(*e);

    if (leftoverPos_ < leftover_.size()) {
      size_t n = std::min(cap, leftover_.size() - leftoverPos_);
      std::memcpy(buf.data(), leftover_.data() + leftoverPos_, n);
      leftoverPos_ += n;
      return Finish(n);
    }

    dst_ = buf.data();
    dstCap_ = cap;
    dstLen_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    for (;;) {
      Pump();
      if (dstLen_ > 0 || done_) break;
      if (auto e = limits_.Check(true)) {
        dst_ = nullptr;
        return Fail(*e);
      }
      Wait();
    }
    dst_ = nullptr;
    return Finish(dstLen_);
  }

  void Release() {
    if (easy_ != nullptr) {
      if (added_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (multi_ != nullptr) {
      shared_->ReturnMulti(multi_);
      multi_ = nullptr;
    }
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }

  /// The failure of a finished transfer, worded for the reader of the error.
  Error TransferError() const {
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (result_ == CURLE_COULDNT_CONNECT) {
      long osErrno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno != 0) {
        Url u;
        std::string host, port;
        if (!ParseUrl(u, url_, nullptr)) {
          host = u.Get(CURLUPART_HOST);
          port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        }
        return Error("dial tcp " + host + ":" + port +
                     ": connect: " + LowerFirst(std::strerror(static_cast<int>(osErrno))));
      }
    }
    if (result_ == CURLE_OPERATION_TIMEDOUT) return Error(detail, ErrorKind::Timeout);
    return Error(LowerFirst(detail));
  }

 private:
  Result<BodyRead> Finish(size_t n) {
    bool drained = leftoverPos_ >= leftover_.size();
    if (done_ && result_ != CURLE_OK && drained) {
      Error e = TransferError();
      if (n == 0) return Fail(e);
      pendingError_ = e;  // Hand over what arrived; the failure comes with the next read.
      return BodyRead{n, false};
    }
    ended_ = done_ && drained;
    return BodyRead{n, ended_};
  }

  void Pump() {
    if (done_) return;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  void Wait() {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limits_.Wait().count()), nullptr);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->location_.clear();
      t->encoded_ = false;
    } else if (line == "\r\n" || line == "\n") {
      // A 1xx response is followed by another header block; wait for the final one.
      if (t->StatusCode() >= 200) t->headersDone_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = TrimHeaderValue(line.substr(colon + 1));
      if (IEquals(name, "Location")) {
        t->location_.assign(value);
      } else if (IEquals(name, "Content-Encoding")) {
        t->encoded_ = !value.empty() && !IEquals(value, "identity");
      }
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->dst_ == nullptr) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t space = t->dstCap_ - t->dstLen_;
    if (n <= space) {
      std::memcpy(t->dst_ + t->dstLen_, data, n);
      t->dstLen_ += n;
      return n;
    }
    if (t->dstLen_ > 0) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A piece larger than the caller's buffer: keep the rest for the next read.
    std::memcpy(t->dst_, data, space);
    t->dstLen_ = space;
    t->leftover_.assign(data + space, data + n);
    t->leftoverPos_ = 0;
    return n;
  }

  std::shared_ptr<Shared> shared_;
  const http::Limits& limits_;
  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  bool headersDone_ = false;
  std::string location_;
  bool encoded_ = false;

  char* dst_ = nullptr;
  size_t dstCap_ = 0;
  size_t dstLen_ = 0;
  std::vector<char> leftover_;
  size_t leftoverPos_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool ended_ = false;
  std::optional<Error> pendingError_;
};

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& options)
      : shared_(std::make_shared<Shared>(options)) {}

  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override {
    auto limits = std::make_unique<http::Limits>(ctx, shared_->options().timeout);
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      if (auto scheme = CheckScheme(url)) return Fail(http::RequestError(url, Error(*scheme)));
      auto transfer = std::make_unique<Transfer>(shared_, *limits);
      if (auto e = transfer->Start(url, request.headers))
        return Fail(http::RequestError(url, Error(*e)));
      if (auto st = transfer->AwaitHeaders(); !st) return Fail(http::RequestError(url, st.error()));

      int status = transfer->StatusCode();
      if (!http::IsFollowedRedirect(status) || transfer->Location().empty())
        return std::unique_ptr<HttpResponse>(std::make_unique<http::TransferResponse<Transfer>>(
            std::move(limits), std::move(transfer)));

      Url next;
      if (auto e = ParseUrl(next, transfer->Location(), &url))
        return Fail(http::RequestError(url, Error("failed to parse Location header " +
                                                  Quote(transfer->Location()) + ": " + *e)));
      url = next.Get(CURLUPART_URL);
      transfer.reset();
      if (redirects == kMaxRedirects)
        return Fail(http::RequestError(url, Error("stopped after 10 redirects")));
    }
  }

 private:
  static std::optional<std::string> CheckScheme(const std::string& url) {
    Url u;
    if (auto e = ParseUrl(u, url, nullptr)) return *e;
    std::string scheme = u.Get(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
      return "unsupported protocol scheme " + Quote(scheme);
    if (u.Get(CURLUPART_HOST).empty()) return "http: no Host in request URL";
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<HttpRequest> NewGetRequest(const std::string& url) {
  GlobalInit();
  Url u;
  if (auto e = ParseUrl(u, url, nullptr)) return Fail("parse " + Quote(url) + ": " + *e);
  return HttpRequest{url, {}};
}

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  GlobalInit();
  return std::make_shared<CurlClient>(options);
}

}  // namespace tq
