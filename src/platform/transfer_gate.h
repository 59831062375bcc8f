// What every transfer of one HTTP client passes through before it reads more of a body
// or sends a request: a pause that holds them all, and a speed limit that they share.
// The client's core (http.cpp) asks the gate before each read and each request; the
// time a transfer waits here counts towards none of its own limits (its time limit,
// its stall window), since the host is not to blame for it.
//
//   client->Gate().SetRateLimit(500'000);  // 500 kB/s for all transfers together.
//   client->Gate().Pause();                // Every transfer holds where it is ...
//   client->Gate().Resume();               // ... and goes on from there.
//
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace tq {

class TransferGate {
 public:
  using Clock = std::chrono::steady_clock;

  /// What a reader may take now, and how long it waited for it.
  struct Admission {
    size_t bytes = 0;
    Clock::duration waited{};
  };

  /// The most bytes a second that all transfers together may read; 0: no limit. Takes
  /// effect for the reads that follow.
  void SetRateLimit(int64_t bytesPerSecond);
  int64_t RateLimit() const;

  /// Holds every transfer (reads and new requests) until Resume.
  void Pause();
  void Resume();
  bool Paused() const;
  /// How many pauses have begun since the gate was made: a transfer that spanned one
  /// may have lost its connection to a host that would not wait.
  uint64_t Pauses() const;

  /// Waits while the gate is paused; fails with `ctx`'s error when it ends first.
  /// Returns how long it waited.
  [[nodiscard]] Result<Clock::duration> AwaitOpen(const CancelContext& ctx);

  /// Waits while the gate is paused, then until the speed limit lets more bytes
  /// through: grants from 1 to `want` bytes (`want` itself without a limit). A reader
  /// hands back what it did not read of its grant with Unused. Fails with `ctx`'s error
  /// when it ends first.
  [[nodiscard]] Result<Admission> Admit(const CancelContext& ctx, size_t want);
  void Unused(size_t bytes);

 private:
  /// The bytes the limit grants in one go, at the least: reads of a few bytes each
  /// would cost more than they move.
  int64_t Quantum() const;
  /// The most the limit lets build up while nobody reads: a quarter of a second.
  double Burst() const;
  void Refill(Clock::time_point now);

  mutable std::mutex mu_;
  std::condition_variable changed_;  // Resumed, or the limit or the allowance moved.
  int64_t rate_ = 0;
  double allowance_ = 0;  // Bytes the limit lets through now.
  Clock::time_point refilled_ = Clock::now();
  bool paused_ = false;
  uint64_t pauses_ = 0;
};

}  // namespace tq
