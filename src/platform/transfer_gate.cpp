/*
 * Meters bytes with an allowance that grows with elapsed time at the set rate, is capped at a
 * burst and shrinks with each grant. Admit refills it, then either takes a grant or sleeps until
 * enough should have built up; Unused puts back what a reader did not consume. Pausing, the rate
 * and the allowance share one mutex, and the private helpers expect it to be held. Waits are cut
 * into short slices because cancelling a context does not signal the gate's condition variable.
 */
#include "platform/transfer_gate.h"

#include <algorithm>
#include <cmath>

namespace tq {
namespace {

/// The longest a waiter sleeps before it looks at its context again.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

}  // namespace

void TransferGate::SetRateLimit(int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  const int64_t rate = std::max<int64_t>(bytesPerSecond, 0);
  // Setting the same rate again keeps the allowance and the refill time as they are.
  if (rate == rate_) return;
  rate_ = rate;
  // What built up under the old limit is not lent to the new one.
  allowance_ = std::min(allowance_, rate_ > 0 ? Burst() : 0.0);
  // Time that passed under the old rate must not be credited at the new one.
  refilled_ = Clock::now();
  changed_.notify_all();
}

int64_t TransferGate::RateLimit() const {
  std::lock_guard lock(mu_);
  return rate_;
}

void TransferGate::Pause() {
  std::lock_guard lock(mu_);
  if (paused_) return;
  paused_ = true;
  // Only a change from open to paused counts; pausing twice in a row adds one.
  ++pauses_;
}

void TransferGate::Resume() {
  std::lock_guard lock(mu_);
  if (!paused_) return;
  paused_ = false;
  changed_.notify_all();
}

bool TransferGate::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

uint64_t TransferGate::Pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

// At 200,000 bytes a second this is 12,500; at 8,000 the lower bound of 1,024 applies.
int64_t TransferGate::Quantum() const { return std::clamp<int64_t>(rate_ / 16, 1024, 65536); }

double TransferGate::Burst() const {
  // Never below Quantum: at 2,000 bytes a second a quarter is 500, and Admit would wait forever
  // for 1,024.
  return std::max(static_cast<double>(rate_) / 4, static_cast<double>(Quantum()));
}

void TransferGate::Refill(Clock::time_point now) {
  if (now <= refilled_) return;
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  allowance_ = std::min(Burst(), allowance_ + seconds * static_cast<double>(rate_));
  refilled_ = now;
}

Result<TransferGate::Clock::duration> TransferGate::AwaitOpen(const CancelContext& ctx) {
  const auto start = Clock::now();
  std::unique_lock lock(mu_);
  while (paused_) {
    TQ_TRY(ctx.Check());
    changed_.wait_for(lock, kWaitSlice);
  }
  // Catches a context that ended during the last wait, or before a call that found the gate open.
  TQ_TRY(ctx.Check());
  return Clock::now() - start;
}

Result<TransferGate::Admission> TransferGate::Admit(const CancelContext& ctx, size_t want) {
  const auto start = Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    TQ_TRY(ctx.Check());
    if (paused_) {
      changed_.wait_for(lock, kWaitSlice);
      continue;
    }
    if (rate_ == 0 || want == 0) return Admission{want, Clock::now() - start};
    const auto now = Clock::now();
    Refill(now);
    const auto need = static_cast<double>(std::min<int64_t>(static_cast<int64_t>(want), Quantum()));
    if (allowance_ >= need) {
      const auto granted =
          std::min(want, static_cast<size_t>(std::floor(std::min(allowance_, Burst()))));
      allowance_ -= static_cast<double>(granted);
      return Admission{granted, Clock::now() - start};
    }
    // Lacking 10,000 bytes at 200,000 a second means a wait of 50 ms. The extra microsecond makes
    // up for the cast rounding down.
    const auto until =
        std::chrono::duration<double>((need - allowance_) / static_cast<double>(rate_));
    changed_.wait_for(
        lock, std::min<Clock::duration>(
                  std::chrono::duration_cast<Clock::duration>(until) + std::chrono::microseconds(1),
                  kWaitSlice));
  }
}

void TransferGate::Unused(size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  if (rate_ == 0) return;
  allowance_ = std::min(Burst(), allowance_ + static_cast<double>(bytes));
  changed_.notify_all();
}

}  // namespace tq
