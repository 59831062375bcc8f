// Writes a download's body to its file and feeds it to its digest. The first MiB is
// written on the caller's thread; from then on a worker thread writes and hashes, so
// that the disk and the digest keep pace with the socket while the caller only reads.
// The body passes through a small fixed pool of buffers, so memory does not grow with
// the file, and a run of small files never starts a thread.
//
//   HashingWriter writer(file, digest);
//   for (;;) {
//     std::span<char> room = writer.Room();         // Waits while every buffer is queued.
//     size_t filled = ...;                          // Read into room.first(filled).
//     if (auto handed = writer.Hand(filled); !handed) return handed;  // A write failed.
//     if (end) break;
//   }
//   if (auto done = writer.Finish(); !done) return done;  // Everything is written.
//
// After a failed write nothing more is written, so the file always holds a prefix of
// what was handed over. The file and the digest belong to the writer until Finish()
// returns or the writer is destroyed; the destructor drops what is still queued.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace tq {

class HashingWriter {
 public:
  /// The size of each buffer of the pool, and how many there are.
  static constexpr size_t kBufferSize = 256 * 1024;
  static constexpr size_t kBuffers = 4;
  /// The bytes written on the caller's thread before the worker starts.
  static constexpr int64_t kInlineBytes = 1024 * 1024;

  HashingWriter(fs::File& file, Sha256& digest);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  /// A free buffer of kBufferSize bytes for the next part of the body; waits while
  /// every buffer is queued.
  std::span<char> Room();
  /// Hands the first `size` bytes of the buffer that Room() gave over for writing.
  /// Fails with the first failed write, here or on the worker; nothing is written
  /// after it.
  Status Hand(size_t size);
  /// Waits until every byte handed over is written and hashed, and ends the worker.
  /// Fails with the first failed write. Call once, after the last Hand().
  Status Finish();

 private:
  char* Buffer(size_t index);
  Status WriteAndHash(size_t buffer, size_t size);
  void StartWorker();
  void Work();
  void Stop(bool drop);

  fs::File& file_;
  Sha256& digest_;
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  int64_t writtenInline_ = 0;
  bool threadless_ = false;  // No thread could be started: everything is written inline.

  std::thread worker_;
  std::mutex mu_;
  std::condition_variable pieceQueued_;  // A piece is queued, or the worker is to stop.
  std::condition_variable bufferFreed_;  // A buffer is free again.
  // Buffers are filled and freed in rotation, so a count of each says which is next.
  size_t queued_ = 0;                     // Pieces handed to the worker so far.
  size_t done_ = 0;                       // Of those, pieces the worker has finished with.
  std::array<size_t, kBuffers> sizes_{};  // The size of the piece in each buffer.
  bool stop_ = false;
  bool drop_ = false;            // Stopping without writing what is still queued.
  std::optional<Error> failed_;  // The first failed write.
};

}  // namespace tq
