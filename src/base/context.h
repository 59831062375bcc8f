// A cancellation context: an optional deadline plus a flag that any thread may set.
// Long work (an HTTP request, a whole update run) checks it at least every 100 ms and
// stops with the context's error once it is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "base/error.h"

namespace tq {

class CancelContext {
 public:
  using Clock = std::chrono::steady_clock;

  /// No deadline; ends only when cancelled.
  CancelContext() = default;
  /// No deadline of its own: ends when cancelled, or when `parent` (which must outlive
  /// it) ends. Cancelling it leaves the parent as it is.
  explicit CancelContext(const CancelContext* parent) : parent_(parent) {}
  /// Ends at `deadline`, or earlier when `parent` (which must outlive it) ends.
  explicit CancelContext(Clock::time_point deadline, const CancelContext* parent = nullptr)
      : deadline_(deadline), parent_(parent) {}
  static CancelContext WithTimeout(Clock::duration limit) {
    return CancelContext(Clock::now() + limit);
  }

  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  void Cancel() { canceled_.store(true, std::memory_order_release); }
  bool Canceled() const {
    return canceled_.load(std::memory_order_acquire) || (parent_ && parent_->Canceled());
  }
  /// The sooner of this context's deadline and its parent's.
  std::optional<Clock::time_point> Deadline() const {
    std::optional<Clock::time_point> inherited = parent_ ? parent_->Deadline() : std::nullopt;
    if (!deadline_) return inherited;
    if (!inherited) return deadline_;
    return std::min(*deadline_, *inherited);
  }

  /// Succeeds while the context is live; fails with the reason once it has ended.
  Status Check() const {
    if (Canceled()) return Fail("context canceled", ErrorKind::Canceled);
    if (auto d = Deadline(); d && Clock::now() >= *d)
      return Fail("context deadline exceeded", ErrorKind::Timeout);
    return {};
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const CancelContext* parent_ = nullptr;
  std::atomic<bool> canceled_{false};
};

}  // namespace tq
