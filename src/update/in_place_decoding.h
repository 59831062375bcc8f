// zstd frames decoded straight into the mapping of a staged part (fs::WritableMapping),
// and hashed behind the decoder on a thread of their own. The frames refer back into
// the mapping itself, so the process holds neither a window nor a buffer of the file,
// however large the window: its pages are the file's, in the system's file cache. For
// the download step only.
//
//   InPlaceDecoding decoding(mapping->Bytes(), {.windowLogMax = 27});
//   auto step = TQ_TRY(decoding.Step(in));    // Decodes behind what is already there.
//   std::string sha256 = TQ_TRY(decoding.Finish());  // The digest of all that was decoded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"

namespace tq {

class InPlaceDecoding {
 public:
  /// The output the digest thread starts at: less is hashed at the end, on the caller's
  /// thread, so that a small file starts no thread.
  static constexpr size_t kThreadFrom = 1024 * 1024;

  /// `output` must stay mapped until Finish() returns or the object is destroyed.
  InPlaceDecoding(std::span<char> output, const ZstdDecoderOptions& options);
  ~InPlaceDecoding();
  InPlaceDecoding(const InPlaceDecoding&) = delete;
  InPlaceDecoding& operator=(const InPlaceDecoding&) = delete;

  /// Decodes as much of `in` as it can (ZstdInPlaceDecoder::Decode); what it wrote goes
  /// to the digest.
  Result<ZstdStep> Step(std::span<const char> in);
  /// The bytes decoded so far, from the output's start.
  size_t Made() const { return decoder_.Written(); }
  /// Waits until everything decoded is hashed; the SHA-256 of it, in lower-case
  /// hexadecimal. Call once, after the last Step(). Fails when the staged file shrank
  /// under its mapping while it was hashed.
  Result<std::string> Finish();

 private:
  void Publish();
  void Work();
  /// Feeds output bytes [from, to) to the digest.
  Status Hash(size_t from, size_t to);
  /// Ends the worker once it has hashed what is ready, or at once with `drop`.
  void Stop(bool drop);

  std::span<char> output_;
  ZstdInPlaceDecoder decoder_;
  Sha256 digest_;
  size_t hashed_ = 0;  // Bytes fed to the digest; the worker's while it runs.
  bool threadless_ = false;

  std::thread worker_;
  std::mutex mu_;
  std::condition_variable published_;  // More output to hash, or the worker is to stop.
  size_t ready_ = 0;                   // Output the worker may hash up to.
  bool stop_ = false;
  bool drop_ = false;
  std::optional<Error> lost_;  // A page of the output went while it was hashed.
};

}  // namespace tq
