// What the HTTP clients share whatever library they sit on: when a request must end,
// which redirects are followed, how a failed request reads, and the response that
// hands out a transfer's body. For http_*.cpp only.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "platform/http.h"

namespace tq::http {

using Clock = std::chrono::steady_clock;

/// The longest a client waits before it looks at the context again.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(100);

/// When a request must end, and why: the context's cancel and deadline, and the
/// client's own overall limit, counted from the start of the request.
class Limits {
 public:
  Limits(const CancelContext& ctx, std::chrono::milliseconds clientLimit)
      : ctx_(ctx), ctxDeadline_(ctx.Deadline()) {
    if (clientLimit.count() > 0) clientDeadline_ = Clock::now() + clientLimit;
  }

  /// The error that ends the request now, if any. `inBody` picks the wording of the
  /// client's own time limit.
  std::optional<Error> Check(bool inBody) const {
    if (ctx_.Canceled()) return Error("context canceled", ErrorKind::Canceled);
    auto now = Clock::now();
    if (ctxDeadline_ && now >= *ctxDeadline_ &&
        (!clientDeadline_ || *ctxDeadline_ <= *clientDeadline_))
      return Error("context deadline exceeded", ErrorKind::Timeout);
    if (clientDeadline_ && now >= *clientDeadline_)
      return Error(
          inBody ? "context deadline exceeded (Client.Timeout or context cancellation while "
                   "reading body)"
                 : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          ErrorKind::Timeout);
    if (ctxDeadline_ && now >= *ctxDeadline_)
      return Error("context deadline exceeded", ErrorKind::Timeout);
    return std::nullopt;
  }

  /// How long the next wait may last: one slice, or less when a deadline is closer.
  std::chrono::milliseconds Wait() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    auto now = Clock::now();
    for (const auto& d : {ctxDeadline_, clientDeadline_}) {
      if (!d) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
    }
    return wait;
  }

 private:
  const CancelContext& ctx_;
  std::optional<Clock::time_point> ctxDeadline_;
  std::optional<Clock::time_point> clientDeadline_;
};

/// The redirects a GET follows when they carry a Location.
inline bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// `Get "<url>": <cause>`.
inline Error RequestError(const std::string& url, const Error& cause) {
  return Error::Wrap("Get " + Quote(url), cause);
}

/// A response over one library transfer: status and length as they were when the
/// headers arrived, and the body read through the transfer until it is closed.
template <class Transfer>
class TransferResponse : public HttpResponse {
 public:
  TransferResponse(std::unique_ptr<Limits> limits, std::unique_ptr<Transfer> transfer)
      : limits_(std::move(limits)),
        transfer_(std::move(transfer)),
        status_(transfer_->StatusCode()),
        length_(transfer_->ContentLength()) {}
  ~TransferResponse() override { Close(); }

  int StatusCode() const override { return status_; }
  int64_t ContentLength() const override { return length_; }

  Result<BodyRead> Read(std::span<char> buf) override {
    if (!transfer_) return Fail("http: read on closed response body");
    return transfer_->Read(buf);
  }

  void Close() override { transfer_.reset(); }

 private:
  std::unique_ptr<Limits> limits_;  // Referenced by the transfer.
  std::unique_ptr<Transfer> transfer_;
  int status_;
  int64_t length_;
};

}  // namespace tq::http
