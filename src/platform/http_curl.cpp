// The HTTP client on libcurl.
//
// Transfers run in multi handles, each with a lock that guards it and the state of its
// transfers. There is no thread of the client's own: a thread waiting for its transfer
// (for the headers in Get(), for the next bytes in Read()) drives the multi handle for
// every transfer in it, and the others wait for it; the thread that waits on the
// sockets (curl_multi_poll) drops the lock meanwhile, and nobody touches the handle
// until it is back (a thread that needs the handle wakes it). Waiting happens in
// slices of at most 100 ms, between which each thread checks its own limits.
//
// Every https transfer of a client runs in one multi handle, so that the transfers to
// a host that offers HTTP/2 (asked for with ALPN) share one connection, and an HTTP/1.1
// connection kept alive after one serves the next. A plain http transfer, and one with
// a large body, borrows a multi handle of its own from a small pool, whose connections
// serve the next transfer that borrows it: its thread never waits for another.
//
// The write callback copies the bytes straight into the buffer of the reader that
// waits for them and pauses the transfer as soon as that buffer cannot take a whole
// further piece, so nothing is received ahead of a reader and one response holds no
// more than one piece beyond its reader's buffer.
//
// Redirects are not followed here: the core (http.cpp) opens one exchange per hop.
// No compressed transfer is asked for, so a body is never decoded and its declared
// length is the length of what is read. The DNS and TLS session caches are shared
// through a share handle as well.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/internal/errno_text.h"
#include "platform/internal/http_backend.h"

namespace tq {
namespace {

using http::kChunk;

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

class Transfer;

/// A multi handle, the lock that guards it and the state of the transfers in it, and
/// who drives it: a thread waiting for its own transfer drives every transfer there.
class Group {
 public:
  Group() : multi_(curl_multi_init()) {}
  ~Group() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Group(const Group&) = delete;

  CURLM* multi() const { return multi_; }
  std::mutex& mutex() { return mu_; }

  /// Waits, the lock held, until nobody waits on the sockets: from then until the lock
  /// is dropped, the caller may use the multi handle.
  void TakeMulti(std::unique_lock<std::mutex>& lock) {
    ++wanting_;
    while (polling_) {
      curl_multi_wakeup(multi_);
      changed_.wait(lock);
    }
    --wanting_;
  }

  /// Drives every transfer until `done()` holds, the lock held on entry and on return,
  /// or until `limits` end the wait.
  template <class Done>
  Status DriveUntil(std::unique_lock<std::mutex>& lock, Done done, const http::Limits& limits,
                    bool inBody) {
    for (;;) {
      // Another thread is on the sockets, or about to use the handle: it drives our
      // transfer too, and says when anything changed.
      const bool free = !polling_ && wanting_ == 0;
      // Driven once more even when `done()` holds already, so that the end of a body
      // that came with its last bytes is seen with them.
      if (free) Perform();
      if (done()) return {};
      TQ_TRY(limits.Check(inBody));
      if (!free) {
        changed_.wait_for(lock, limits.Wait());
        continue;
      }
      polling_ = true;
      lock.unlock();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limits.Wait().count()), nullptr);
      lock.lock();
      polling_ = false;
      changed_.notify_all();
    }
  }

  /// Tells the threads that wait for their transfers to look again.
  void Changed() { changed_.notify_all(); }

 private:
  void Perform();

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;  // A transfer moved, or the handle is free again.
  bool polling_ = false;             // A thread waits on the sockets without the lock.
  int wanting_ = 0;                  // Threads waiting to use the handle.
};

/// The client's shared state; transfers keep it alive while they run. Every https
/// transfer runs in one group, where transfers to a host that speaks HTTP/2 share its
/// connection. A plain http transfer (HTTP/1.1 only) borrows a group of its own from a
/// small pool instead: its thread then never waits for another, and the connection the
/// group keeps serves the next transfer that borrows it.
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
    idle_.clear();
    tls_.reset();
    curl_share_cleanup(share_);
  }
  Shared(const Shared&) = delete;

  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

  /// The group for a transfer: the shared one for https, else one of its own.
  Group* TakeGroup(bool shared) {
    if (shared) return tls_.get();
    std::lock_guard lock(poolMutex_);
    if (idle_.empty()) return new Group();
    Group* group = idle_.back().release();
    idle_.pop_back();
    return group;
  }
  void ReturnGroup(Group* group) {
    if (group == tls_.get()) return;
    std::unique_ptr<Group> owned(group);
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kIdleGroups) idle_.push_back(std::move(owned));
  }

 private:
  static constexpr size_t kIdleGroups = 16;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<Group> tls_ = std::make_unique<Group>();
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Group>> idle_;
};

/// One transfer: an easy handle in a multi handle of the client. Everything but the
/// constant parts is guarded by its group's lock.
class Transfer : public http::Exchange {
 public:
  Transfer(std::shared_ptr<Shared> shared, const http::Limits& limits, http::Url url)
      : shared_(std::move(shared)), limits_(limits), url_(std::move(url)) {}
  ~Transfer() override { Release(); }
  Transfer(const Transfer&) = delete;

  /// Starts the GET; the error when curl refuses to set it up.
  std::optional<std::string> Start(const std::vector<HttpHeader>& headers, http::BodyWishes body) {
    const bool largeBody = body.large;
    compressed_ = body.compressed;
    // A large body has a connection of its own (HTTP/1.1, below), and so a group.
    group_ = shared_->TakeGroup(url_.scheme == "https" && !largeBody);
    easy_ = curl_easy_init();
    if (group_->multi() == nullptr || easy_ == nullptr) return "out of memory";
    for (const auto& h : headers) {
      std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
      curl_slist* next = curl_slist_append(headerList_, line.c_str());
      if (next == nullptr) return "out of memory";
      headerList_ = next;
    }
    const auto& options = shared_->options();
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.Text().c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    // HTTP/2 where a TLS server offers it (ALPN), HTTP/1.1 otherwise. A transfer
    // waits for a connection under way to the same host rather than open another, so
    // that transfers started together share one where it multiplexes. A large body
    // goes over HTTP/1.1: curl keeps what an HTTP/2 stream's window lets in while its
    // reader pauses (tens of MiB), where a paused HTTP/1.1 transfer holds one piece.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     static_cast<long>(largeBody ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    if (url_.scheme == "https" && !largeBody) curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // An empty list offers every encoding this curl decodes, and has it decode them.
    if (compressed_) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    std::unique_lock lock(group_->mutex());
    group_->TakeMulti(lock);
    if (curl_multi_add_handle(group_->multi(), easy_) != CURLM_OK)
      return "cannot start the transfer";
    added_ = true;
    return std::nullopt;
  }

  /// Drives the transfers until the final response's headers have arrived (or this
  /// transfer ended).
  Status AwaitHeaders() {
    std::unique_lock lock(group_->mutex());
    TQ_TRY(group_->DriveUntil(
        lock, [this] { return headersDone_ || done_; }, limits_, false));
    if (done_ && result_ != CURLE_OK) return Fail(TransferError());
    return {};
  }

  int StatusCode() const override { return status_; }
  int64_t ContentLength() const override { return length_; }
  const std::vector<HttpHeader>& Headers() const override { return headers_; }

  Result<BodyRead> Read(std::span<char> buf) override {
    if (pendingError_) return Fail(*pendingError_);
    if (ended_) return BodyRead{0, true};
    size_t cap = std::min(buf.size(), kChunk);
    if (cap == 0) return BodyRead{0, false};
    TQ_TRY(limits_.Check(true));

    std::unique_lock lock(group_->mutex());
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
      group_->TakeMulti(lock);
      paused_ = false;
      // May hand over what curl held back, into the buffer just set.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    auto driven = group_->DriveUntil(
        lock, [this] { return dstLen_ > 0 || done_; }, limits_, true);
    dst_ = nullptr;
    if (!driven) return Fail(driven.error());
    return Finish(dstLen_);
  }

  void Release() {
    if (easy_ != nullptr) {
      std::unique_lock lock(group_->mutex());
      group_->TakeMulti(lock);
      if (added_) curl_multi_remove_handle(group_->multi(), easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
      group_->Changed();
    }
    if (group_ != nullptr) shared_->ReturnGroup(std::exchange(group_, nullptr));
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }

  /// The transfer has ended with `result`; called while the handle is driven.
  void Ended(CURLcode result) {
    done_ = true;
    result_ = result;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno_);
  }

 private:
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
    if (osErrno_ != 0) {
      const std::string reason = ErrnoText(static_cast<int>(osErrno_));
      if (AsciiLower(detail).find(AsciiLower(reason)) == std::string::npos)
        detail += " (" + reason + ")";
    }
    return Error(LowerFirst(detail), KindOf(result_));
  }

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

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    // Trailers after the body are no headers of the response.
    if (t->headersDone_) return n;
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();
      t->headerBytes_ = 0;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      // A 1xx response is followed by another header block; wait for the final one.
      if (code >= 200) {
        t->status_ = static_cast<int>(code);
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
          t->length_ = length;
        if (t->compressed_ && http::IsDecoded(t->headers_)) t->length_ = -1;
        t->headersDone_ = true;
      }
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
  Group* group_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  bool headersDone_ = false;
  int status_ = 0;
  int64_t length_ = -1;
  bool compressed_ = false;  // A compressed body was asked for, and curl decodes it.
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
  long osErrno_ = 0;
  bool ended_ = false;
  std::optional<Error> pendingError_;
};

void Group::Perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
    if (transfer != nullptr) transfer->Ended(msg->data.result);
  }
  changed_.notify_all();
}

class CurlBackend : public http::Backend {
 public:
  explicit CurlBackend(const HttpClientOptions& options)
      : shared_(std::make_shared<Shared>(options)) {}

  Result<std::unique_ptr<http::Exchange>> Open(const http::Url& url,
                                               const std::vector<HttpHeader>& headers,
                                               const http::Limits& limits,
                                               http::BodyWishes body) override {
    auto transfer = std::make_unique<Transfer>(shared_, limits, url);
    if (auto e = transfer->Start(headers, body)) return Fail(*e);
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
