/*
 * Decodes zstd input into the caller's span and computes the SHA-256 of the output as it grows.
 * Once 1 MiB is decoded, a step that writes output raises a mark under the mutex, and a worker
 * hashes up to it. Finishing joins the worker, then hashes whatever it did not cover.
 */
#include "update/in_place_decoding.h"

#include <system_error>

namespace tq {

InPlaceDecoding::InPlaceDecoding(std::span<char> output, const ZstdDecoderOptions& options)
    : output_(output), decoder_(options, output) {}

InPlaceDecoding::~InPlaceDecoding() { Stop(/*drop=*/true); }

Result<ZstdStep> InPlaceDecoding::Step(std::span<const char> in) {
  const ZstdStep step = TQ_TRY(decoder_.Decode(in));
  if (step.written > 0) Publish();
  return step;
}

void InPlaceDecoding::Publish() {
  if (!worker_.joinable()) {
    if (threadless_ || Made() < kThreadFrom) return;
    try {
      worker_ = std::thread(&InPlaceDecoding::Work, this);
    } catch (const std::system_error&) {
      // Hashing at the end is slower, never wrong.
      threadless_ = true;
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    ready_ = Made();
  }
  published_.notify_one();
}

void InPlaceDecoding::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    published_.wait(lock, [&] { return hashed_ < ready_ || stop_; });
    // Waking with nothing to hash means a stop, so a plain stop drains first.
    if (hashed_ == ready_ || drop_) return;
    const size_t end = ready_;
    lock.unlock();
    // The decoder only ever writes behind `ready_`: these bytes stay as they are.
    digest_.Update(output_.subspan(hashed_, end - hashed_));
    lock.lock();
    hashed_ = end;
  }
}

void InPlaceDecoding::Stop(bool drop) {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    drop_ = drop;
  }
  published_.notify_one();
  worker_.join();
}

std::string InPlaceDecoding::Finish() {
  Stop(/*drop=*/false);
  // Without a worker `hashed_` is still 0, so this covers the whole output.
  digest_.Update(output_.subspan(hashed_, Made() - hashed_));
  hashed_ = Made();
  return digest_.HexDigest();
}

}  // namespace tq
