// What a synchronisation run has under way at once: a cap on its transfers (each file
// fetched on its own, each request for a pack), which with one host is a cap on its
// connections to it over HTTP/1.1 and on its streams over HTTP/2, and a budget of the
// bytes those transfers are to bring, so that many small files far away keep the link
// busy while large files do not fight over it; what has arrived of a transfer leaves the
// budget. A transfer larger than the budget still goes, alone. A request for a pack,
// which brings many files, goes before the files waiting for room. For the
// synchronisation step only.
//
//   InFlight inFlight(16, 32 << 20);
//   {
//     auto hold = inFlight.Enter(ctx, BytesToBring(file));  // Waits for room.
//     ... fetch the file ...
//   }                                                           // Makes room again.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "release/manifest.h"

namespace tq {

/// What the budget counts for a transfer of `file`: the bytes of its smallest compressed
/// form when it has one (what a fresh copy fetches), else its listed size.
inline int64_t BytesToBring(const ManifestFile& file) {
  int64_t bytes = std::max<int64_t>(file.Size.value_or(0), 0);
  for (const CompressedForm* form : {&file.Frames, &file.Zstd})
    if (!form->empty()) bytes = std::min(bytes, form->Size);
  return bytes;
}

/// Whether a transfer goes before the others that wait for room.
enum class Urgency { InTurn, First };

class InFlight {
 public:
  InFlight(int most, int64_t budget) : most_(most < 1 ? 1 : most), budget_(budget) {}

  /// A transfer's place while it runs.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(other.owner_), bytes_(other.bytes_), arrived_(other.arrived_) {
      other.owner_ = nullptr;
    }
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->Leave(bytes_ - std::min(arrived_, bytes_), true);
    }

    /// `made` bytes of the transfer have arrived: no more of the budget is held for them.
    void Arrived(int64_t made) {
      if (owner_ == nullptr || made <= arrived_) return;
      const int64_t gone = std::min(made, bytes_) - std::min(arrived_, bytes_);
      arrived_ = made;
      if (gone > 0) owner_->Leave(gone, false);
    }

   private:
    friend class InFlight;
    Hold(InFlight* owner, int64_t bytes) : owner_(owner), bytes_(bytes) {}
    InFlight* owner_;
    int64_t bytes_;
    int64_t arrived_ = 0;
  };

  /// Waits until a transfer of `bytes` may start: fewer than the cap under way, the
  /// bytes within the budget or nothing else under way, and, for one in turn, no
  /// urgent one waiting. Returns at once, holding nothing, once `ctx` has ended (the
  /// transfer then fails on its own).
  Hold Enter(const CancelContext& ctx, int64_t bytes, Urgency urgency = Urgency::InTurn) {
    if (bytes < 0) bytes = 0;
    const bool urgent = urgency == Urgency::First;
    std::unique_lock lock(mu_);
    if (urgent) ++urgentWaiting_;
    for (;;) {
      if (!ctx.Check()) break;
      const bool fits = transfers_ == 0 || (transfers_ < most_ && bytes_ + bytes <= budget_);
      if (fits && (urgent || urgentWaiting_ == 0)) break;
      // In slices, so that an ended run is seen without anybody leaving.
      room_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (urgent && --urgentWaiting_ == 0) room_.notify_all();
    if (!ctx.Check()) return Hold(nullptr, 0);
    ++transfers_;
    bytes_ += bytes;
    return Hold(this, bytes);
  }

 private:
  void Leave(int64_t bytes, bool ended) {
    {
      std::lock_guard lock(mu_);
      if (ended) --transfers_;
      bytes_ -= bytes;
    }
    room_.notify_all();
  }

  const int most_;
  const int64_t budget_;
  std::mutex mu_;
  std::condition_variable room_;
  int transfers_ = 0;
  int64_t bytes_ = 0;
  int urgentWaiting_ = 0;
};

}  // namespace tq
