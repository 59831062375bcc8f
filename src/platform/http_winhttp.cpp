// The HTTP client on WinHTTP, in its asynchronous mode.
//
// Every request runs on a request handle of one shared session. The calling thread
// starts each step (send, receive the headers, read) and waits for its completion in
// slices of at most 100 ms, between which the context and the limits are checked.
// When one of them ends the request, the handle is closed: WinHTTP cancels what is
// pending and reports the closing last. The request's state (and the buffer that a
// pending read writes into) belongs to the callback until then, so the caller can
// return at once without waiting for WinHTTP to wind down.
//
// Redirects are not followed here: the core (http.cpp) opens one exchange per hop.
// Cookies are never kept. The body is read in chunks of at most 64 KiB. HTTP/2 is
// offered on every request (Windows 10 1607 and later; a system that does not know the
// option refuses it and speaks HTTP/1.1), and WinHTTP lets the requests to one host
// share its connection.

// Order matters: windows.h (through win_utf.h) must come before winhttp.h.
// clang-format off
#include "platform/internal/win_utf.h"
#include <winhttp.h>
// clang-format on

#include "platform/http.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/internal/http_backend.h"

namespace tq {
namespace {

using http::kChunk;
using http::Url;

// ---------------------------------------------------------------------------------
// Errors

ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return ErrorKind::NameLookup;
    case ERROR_WINHTTP_CANNOT_CONNECT: return ErrorKind::Connect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return ErrorKind::Tls;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return ErrorKind::Timeout;
    case ERROR_WINHTTP_OPERATION_CANCELLED: return ErrorKind::Canceled;
    default: return ErrorKind::Other;
  }
}

/// Windows' own message for the codes that a request commonly meets, for a WinHTTP
/// without a message table of its own (Wine's).
const char* KnownMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "a security error occurred";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "an error occurred in the secure channel support";

    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the date in the certificate is invalid or has expired";
    default: return nullptr;
  }
}

/// The failure of a WinHTTP step in WinHTTP's words: its message and its code, as in
/// "a connection with the server could not be established (WinHTTP error 12029)".
Error StepError(DWORD code) {
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return http::HeaderTooLarge();
  const bool ownCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  static HMODULE module = GetModuleHandleW(L"winhttp.dll");
  std::string text = win::MessageText(code, ownCode ? module : nullptr);
  if (text.empty() && KnownMessage(code) != nullptr) text = KnownMessage(code);
  const std::string number = (ownCode ? "WinHTTP error " : "error ") + std::to_string(code);
  return Error(text.empty() ? number : text + " (" + number + ")", KindOf(code));
}

// ---------------------------------------------------------------------------------
// The session and the limits

class Session {
 public:
  explicit Session(const HttpClientOptions& options) : options_(options) {
    // No User-Agent of WinHTTP's own: the caller sets one when it wants one.
    handle_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (handle_ != nullptr) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!WinHttpSetOption(handle_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#endif
      WinHttpSetOption(handle_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  ~Session() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Session(const Session&) = delete;

  HINTERNET handle() const { return handle_; }
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
  HINTERNET handle_ = nullptr;
};

// ---------------------------------------------------------------------------------
// One request handle

/// What WinHTTP's callback and the waiting thread share. Owned by WinHTTP from the
/// request handle's opening until its closing is reported; the waiting thread holds
/// its own reference on top.
struct RequestState {
  std::shared_ptr<RequestState> self;  // WinHTTP's reference, dropped on closing.
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // An asynchronous step is under way.
  DWORD error = 0;       // Its failure, 0 when it succeeded.
  DWORD bytes = 0;       // What a read delivered.
  char buffer[kChunk];   // Reads land here, never in the caller's memory.
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* state = reinterpret_cast<RequestState*>(context);
  if (state == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<RequestState> last;
    {
      std::lock_guard lock(state->mu);
      last = std::move(state->self);
      state->pending = false;
      state->cv.notify_all();
    }
    return;  // `last` may free the state here.
  }
  std::lock_guard lock(state->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: state->error = 0; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->error = 0;
      state->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->error = 0;
      state->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      state->error = result != nullptr && result->dwError != 0 ? result->dwError
                                                               : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default: return;
  }
  state->pending = false;
  state->cv.notify_all();
}

class Transfer : public http::Exchange {
 public:
  Transfer(std::shared_ptr<Session> session, const http::Limits& limits, Url url)
      : session_(std::move(session)), limits_(limits), url_(std::move(url)) {}
  ~Transfer() override { Release(); }
  Transfer(const Transfer&) = delete;

  /// Sends the request and waits for the final response's headers.
  Status Start(const std::vector<HttpHeader>& headers, bool compressed) {
    if (session_->handle() == nullptr) return Fail(StepError(GetLastError()));
    connect_ = WinHttpConnect(session_->handle(), win::Wide(url_.host).c_str(),
                              static_cast<INTERNET_PORT>(url_.port), 0);
    if (connect_ == nullptr) return Fail(StepError(GetLastError()));
    const bool secure = url_.scheme == "https";
    request_ = WinHttpOpenRequest(connect_, L"GET", win::Wide(url_.path).c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  secure ? WINHTTP_FLAG_SECURE : 0);
    if (request_ == nullptr) return Fail(StepError(GetLastError()));

    state_ = std::make_shared<RequestState>();
    state_->self = state_;
    auto context = reinterpret_cast<DWORD_PTR>(state_.get());
    WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(
            request_, &OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      state_->self.reset();  // No closing will be reported to a callback never set.
      return Fail(StepError(GetLastError()));
    }

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Harmless where unknown: the option is refused, and the request goes as HTTP/1.1.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(request_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    // A compressed body only where asked for, and then decoded by WinHTTP (gzip and
    // deflate, from Windows 8.1 on). Where the option is refused, the body comes plain.
    if (compressed) {
      DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
      WinHttpSetOption(request_, WINHTTP_OPTION_DECOMPRESSION, &decompression,
                       sizeof decompression);
    }
    DWORD maxHeader = http::kMaxHeaderBytes;
    WinHttpSetOption(request_, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHeader,
                     sizeof maxHeader);

    // The limits are enforced here; WinHTTP's own time-outs (30 s for a read by
    // default) must not end a request sooner.
    WinHttpSetTimeouts(request_, 0, 0, 0, 0);

    for (const auto& h : headers) {
      const std::wstring line = win::Wide(h.name + ": " + h.value);
      if (!WinHttpAddRequestHeaders(request_, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return Fail(StepError(GetLastError()));
    }

    TQ_TRY(Step(
        [&] {
          return WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    WINHTTP_NO_REQUEST_DATA, 0, 0, context);
        },
        false));
    TQ_TRY(Step([&] { return WinHttpReceiveResponse(request_, nullptr); }, false));

    status_ = static_cast<int>(QueryNumber(WINHTTP_QUERY_STATUS_CODE).value_or(0));
    headers_ = ParseHeaderBlock(QueryText(WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(""));
    length_ = QueryNumber(WINHTTP_QUERY_CONTENT_LENGTH).value_or(-1);
    // The declared length is the encoded body's: the decoded one ends when WinHTTP says.
    if (compressed && http::IsDecoded(headers_)) length_ = -1;
    return {};
  }

  int StatusCode() const override { return status_; }
  int64_t ContentLength() const override { return length_; }
  const std::vector<HttpHeader>& Headers() const override { return headers_; }

  Result<BodyRead> Read(std::span<char> buf) override {
    if (failed_) return Fail(*failed_);
    if (ended_) return BodyRead{0, true};
    const size_t cap = std::min(buf.size(), kChunk);
    if (cap == 0) return BodyRead{0, false};
    if (auto live = limits_.Check(true); !live) return Abort(live.error());

    // Asking what is there first makes the read return as soon as anything has come;
    // a read alone may wait until the whole buffer is full.
    state_->bytes = 0;
    TQ_TRY(Step([&] { return WinHttpQueryDataAvailable(request_, nullptr); }, true));
    size_t n = 0;
    if (const size_t available = state_->bytes; available > 0) {
      state_->bytes = 0;
      TQ_TRY(Step(
          [&] {
            return WinHttpReadData(request_, state_->buffer,
                                   static_cast<DWORD>(std::min(available, cap)), nullptr);
          },
          true));
      n = state_->bytes;
    }
    std::memcpy(buf.data(), state_->buffer, n);
    received_ += static_cast<int64_t>(n);
    if (n == 0) {
      if (length_ >= 0 && received_ < length_)
        return Abort(Error("the connection closed after " + std::to_string(received_) + " of the " +
                           std::to_string(length_) + " bytes the response declared"));

      ended_ = true;
      return BodyRead{0, true};
    }
    // With a declared length the end is known as soon as the last byte has come.
    if (length_ >= 0 && received_ >= length_) ended_ = true;
    return BodyRead{n, ended_};
  }

  void Release() {
    if (request_ != nullptr) {
      // Cancels what is pending; the state stays alive until WinHTTP reports the
      // closing, so that nothing it still does can touch freed memory.
      WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    if (connect_ != nullptr) {
      WinHttpCloseHandle(connect_);
      connect_ = nullptr;
    }
    state_.reset();
  }

 private:
  /// Starts one asynchronous step and waits for it, checking the limits between
  /// slices. A step that fails ends the request.
  template <class StartFn>
  Status Step(StartFn start, bool inBody) {
    {
      std::lock_guard lock(state_->mu);
      state_->pending = true;
      state_->error = 0;
    }
    if (!start()) {
      const DWORD err = GetLastError();
      std::lock_guard lock(state_->mu);
      state_->pending = false;
      return Abort(StepError(err));
    }
    std::unique_lock lock(state_->mu);
    while (state_->pending) {
      if (auto live = limits_.Check(inBody); !live) {
        lock.unlock();
        return Abort(live.error());
      }
      state_->cv.wait_for(lock, limits_.Wait());
    }
    if (state_->error != 0) {
      const DWORD err = state_->error;
      lock.unlock();
      // Our own limits may be what ended it.
      if (auto live = limits_.Check(inBody); !live) return Abort(live.error());
      return Abort(StepError(err));
    }
    return {};
  }

  std::unexpected<Error> Abort(Error e) {
    failed_ = e;
    Release();
    return Fail(std::move(e));
  }

  /// The header lines of a raw block, after its status line.
  static std::vector<HttpHeader> ParseHeaderBlock(std::string_view block) {
    std::vector<HttpHeader> headers;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
      return v;
    };
    bool statusLine = true;
    while (!block.empty()) {
      const size_t eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
      if (std::exchange(statusLine, false)) continue;
      if (auto colon = line.find(':'); colon != std::string_view::npos)
        headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return headers;
  }

  std::optional<std::string> QueryText(DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    text.resize(size / sizeof(wchar_t));
    return win::Narrow(text);
  }

  /// A header that must be a plain decimal number; anything else counts as absent.
  std::optional<int64_t> QueryNumber(DWORD what) {
    auto text = QueryText(what);
    if (!text || text->empty() || text->size() > 18 ||
        text->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(*text);
  }

  std::shared_ptr<Session> session_;
  const http::Limits& limits_;
  Url url_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  std::shared_ptr<RequestState> state_;

  int status_ = 0;
  int64_t length_ = -1;
  std::vector<HttpHeader> headers_;
  int64_t received_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
};

class WinHttpBackend : public http::Backend {
 public:
  explicit WinHttpBackend(const HttpClientOptions& options)
      : session_(std::make_shared<Session>(options)) {}

  // WinHTTP reads a body only as it is asked for, over HTTP/2 as over HTTP/1.1: a large
  // body needs no connection of its own.
  Result<std::unique_ptr<http::Exchange>> Open(const Url& url,
                                               const std::vector<HttpHeader>& headers,
                                               const http::Limits& limits,
                                               http::BodyWishes body) override {
    // WinHTTP trusts the system's certificate store only; a bundle of its own
    // cannot be given to it, and silently trusting the system's instead is not what
    // the caller asked for.
    if (url.scheme == "https" && !session_->options().caFile.empty())
      return Fail("a CA bundle of its own is not supported by the WinHTTP client");
    auto transfer = std::make_unique<Transfer>(session_, limits, url);
    TQ_TRY(transfer->Start(headers, body.compressed));

    return std::unique_ptr<http::Exchange>(std::move(transfer));
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

namespace http {

std::shared_ptr<Backend> NewBackend(const HttpClientOptions& options) {
  return std::make_shared<WinHttpBackend>(options);
}

}  // namespace http
}  // namespace tq
