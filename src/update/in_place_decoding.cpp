/*
 * The caller's thread decodes while a worker hashes the same output behind it. Step() raises
 * `ready_` under the mutex, and the worker hashes from `hashed_` up to it with the mutex released.
 * Finish() joins the worker before it hashes the rest itself, so the digest gets the bytes in
 * order from one thread at a time.
 */
#include "update/in_place_decoding.h"

#include <system_error>

#include "platform/fs.h"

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
    // A stop without `drop_` gets past this line while output is still unhashed, so the worker
    // returns only once it has caught up.
    if (hashed_ == ready_ || drop_) return;
    const size_t end = ready_;
    lock.unlock();
    // The decoder only ever writes behind `ready_`: these bytes stay as they are.
    const Status read = Hash(hashed_, end);
    lock.lock();
    if (!read) {
      // The thread stays joinable after this return, so Publish() starts no second one and
      // Finish() finds the error after its join.
      lost_ = read.error();
      return;
    }
    hashed_ = end;
  }
}

Status InPlaceDecoding::Hash(size_t from, size_t to) {
  const std::span<const char> mapped[] = {output_};
  return fs::ReadMappedPages(mapped, [&] { digest_.Update(output_.subspan(from, to - from)); });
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

Result<std::string> InPlaceDecoding::Finish() {
  Stop(/*drop=*/false);
  if (lost_) return Fail(*lost_);
  // Without a worker `hashed_` is still 0, so an output of 300 KiB is hashed here whole.
  TQ_TRY(Hash(hashed_, Made()));
  hashed_ = Made();
  return digest_.HexDigest();
}

}  // namespace tq
