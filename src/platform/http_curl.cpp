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
// Redirects are not followed here: the core (http.cpp) opens one exchange per hop.
// No compressed transfer is asked for, so a body is never decoded and its declared
// length is the length of what is read.
//
// Connections are kept in the multi handles: the client holds a small pool of idle
// multi handles, and a request borrows one for its lifetime. A multi handle is thus
// only ever driven by one thread at a time, which curl requires (its shared
// connection cache is not safe across threads); the DNS and TLS session caches are
// shared between all of them through a share handle with locks.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/internal/errno_text.h"
#include "platform/internal/http_backend.h"

namespace tq {
namespace {

using http::kChunk;
constexpr size_t kIdleMultis = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimHeaderValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

std::string LowerFirst(std::string text) {
  // "Could not resolve host" reads "could not resolve host"; a first word with more
  // capitals ("SSL", "OpenSSL/3.0") is a name and keeps them.
  const size_t wordEnd = std::min(text.find_first_of(" :/"), text.size());
  if (wordEnd > 0 && std::none_of(text.begin() + 1, text.begin() + static_cast<long>(wordEnd),
                                  [](char c) { return c >= 'A' && c <= 'Z'; }))
    text[0] = AsciiLower(text[0]);
  return text;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::NameLookup;
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return ErrorKind::Tls;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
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
class Transfer : public http::Exchange {
 public:
  Transfer(std::shared_ptr<Shared> shared, const http::Limits& limits, http::Url url)
      : shared_(std::move(shared)), limits_(limits), url_(std::move(url)) {}
  ~Transfer() override { Release(); }
  Transfer(const Transfer&) = delete;

  /// Starts the GET; the error when curl refuses to set it up.
  std::optional<std::string> Start(const std::vector<HttpHeader>& headers) {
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
    curl_easy_setopt(easy_, CURLOPT_URL, url_.Text().c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    // HTTP/1.1 keeps pausing and resuming a transfer simple and cheap.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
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

  int StatusCode() const override {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }
  int64_t ContentLength() const override {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      return -1;
    return length;
  }
  const std::vector<HttpHeader>& Headers() const override { return headers_; }

  Result<BodyRead> Read(std::span<char> buf) override {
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

  /// The failure of a finished transfer in curl's words: its error buffer, and the
  /// system's reason where curl leaves it out ("couldn't connect to server" says
  /// nothing of a refusal).
  Error TransferError() const {
    // curl refuses a header line of more than 100 KiB as "out of memory"; a block
    // beyond our own limit is stopped by the header callback.
    if (headerTooLarge_ || (result_ == CURLE_OUT_OF_MEMORY && !headersDone_))
      return http::HeaderTooLarge();
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    long osErrno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) {
      const std::string reason = ErrnoText(static_cast<int>(osErrno));
      if (AsciiLower(detail).find(AsciiLower(reason)) == std::string::npos)
        detail += " (" + reason + ")";
    }
    return Error(LowerFirst(detail), KindOf(result_));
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
      t->headers_.clear();
      t->headerBytes_ = 0;
    } else if (line == "\r\n" || line == "\n") {
      // A 1xx response is followed by another header block; wait for the final one.
      if (t->StatusCode() >= 200) t->headersDone_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headerBytes_ += n;
      if (t->headerBytes_ > http::kMaxHeaderBytes) {
        t->headerTooLarge_ = true;
        return 0;  // Ends the transfer.
      }
      t->headers_.push_back({std::string(TrimHeaderValue(line.substr(0, colon))),
                             std::string(TrimHeaderValue(line.substr(colon + 1)))});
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
  http::Url url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  bool headersDone_ = false;
  std::vector<HttpHeader> headers_;
  size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;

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

class CurlBackend : public http::Backend {
 public:
  explicit CurlBackend(const HttpClientOptions& options)
      : shared_(std::make_shared<Shared>(options)) {}

  Result<std::unique_ptr<http::Exchange>> Open(const http::Url& url,
                                               const std::vector<HttpHeader>& headers,
                                               const http::Limits& limits) override {
    auto transfer = std::make_unique<Transfer>(shared_, limits, url);
    if (auto e = transfer->Start(headers)) return Fail(*e);
    TQ_TRY(transfer->AwaitHeaders());

    return std::unique_ptr<http::Exchange>(std::move(transfer));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

namespace http {

std::shared_ptr<Backend> NewBackend(const HttpClientOptions& options) {
  GlobalInit();
  return std::make_shared<CurlBackend>(options);
}

}  // namespace http
}  // namespace tq
