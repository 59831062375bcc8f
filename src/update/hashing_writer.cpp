#include "update/hashing_writer.h"

#include <system_error>

namespace tq {

HashingWriter::HashingWriter(fs::File& file, Sha256& digest) : file_(file), digest_(digest) {}

HashingWriter::~HashingWriter() {
  if (worker_.joinable()) Stop(/*drop=*/true);
}

char* HashingWriter::Buffer(size_t index) {
  // Allocated when first needed: a small body never takes more than the first.
  if (!buffers_[index]) buffers_[index] = std::make_unique_for_overwrite<char[]>(kBufferSize);
  return buffers_[index].get();
}

std::span<char> HashingWriter::Room() {
  if (!worker_.joinable()) return {Buffer(0), kBufferSize};
  std::unique_lock lock(mu_);
  bufferFreed_.wait(lock, [&] { return queued_ - done_ < kBuffers; });
  // The buffer is no longer the worker's, and only this thread allocates buffers.
  return {Buffer(queued_ % kBuffers), kBufferSize};
}

Status HashingWriter::Hand(size_t size) {
  if (!worker_.joinable()) {
    if (failed_) return Fail(*failed_);
    if (auto written = WriteAndHash(0, size); !written) {
      failed_ = written.error();
      return written;
    }
    writtenInline_ += static_cast<int64_t>(size);
    if (writtenInline_ >= kInlineBytes && !threadless_) StartWorker();
    return {};
  }
  std::lock_guard lock(mu_);
  if (failed_) return Fail(*failed_);
  if (size == 0) return {};
  sizes_[queued_ % kBuffers] = size;
  ++queued_;
  pieceQueued_.notify_one();
  return {};
}

Status HashingWriter::Finish() {
  if (worker_.joinable()) Stop(/*drop=*/false);
  if (failed_) return Fail(*failed_);
  return {};
}

Status HashingWriter::WriteAndHash(size_t buffer, size_t size) {
  if (size == 0) return {};
  const std::span<const char> piece(buffers_[buffer].get(), size);
  if (auto written = file_.Write(piece); !written) return written;
  digest_.Update(piece);
  return {};
}

void HashingWriter::StartWorker() {
  try {
    worker_ = std::thread(&HashingWriter::Work, this);
  } catch (const std::system_error&) {
    // Writing on this thread is slower, never wrong.
    threadless_ = true;
  }
}

void HashingWriter::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    pieceQueued_.wait(lock, [&] { return done_ < queued_ || stop_; });
    if (done_ == queued_) return;
    const size_t buffer = done_ % kBuffers;
    // After a failed write the rest is only taken off the queue, so that the file
    // stays a prefix of the body and the reader is never left waiting for a buffer.
    if (!failed_ && !drop_) {
      const size_t size = sizes_[buffer];
      lock.unlock();
      Status written = WriteAndHash(buffer, size);
      lock.lock();
      if (!written) failed_ = written.error();
    }
    ++done_;
    bufferFreed_.notify_one();
  }
}

void HashingWriter::Stop(bool drop) {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    drop_ = drop;
  }
  pieceQueued_.notify_one();
  worker_.join();
}

}  // namespace tq
