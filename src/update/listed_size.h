// What the size that a manifest entry lists means for the file's download, in one
// place. A size of 0 means that none was listed: it bounds nothing, and the file
// counts as large.
#pragma once

#include <cstdint>
#include <string>

namespace tq {

/// The smallest listed size for which a cut-off download is kept for the next run (and
/// its folder searched for stale parts); a smaller file is simply fetched again.
inline constexpr int64_t kResumableSize = 1024 * 1024;

class ListedSize {
 public:
  explicit ListedSize(int64_t bytes) : bytes_(bytes) {}

  /// Whether a body of `bytes` stays within the listed size.
  bool Admits(int64_t bytes) const { return bytes_ <= 0 || bytes <= bytes_; }
  /// Whether a description of the file (its chunk index) giving `bytes` agrees.
  bool Agrees(int64_t bytes) const { return bytes_ <= 0 || bytes == bytes_; }
  /// Whether `bytes` are all of the file; never when no size is listed.
  bool IsWhole(int64_t bytes) const { return bytes_ > 0 && bytes == bytes_; }
  /// Whether a cut-off download keeps its part for the next run.
  bool KeepsParts() const { return bytes_ == 0 || bytes_ >= kResumableSize; }
  /// The total that progress counts towards: `declared` when it is 1 or more, else the
  /// listed size.
  int64_t ProgressTotal(int64_t declared) const { return declared >= 1 ? declared : bytes_; }

  /// "the listed size of N bytes", for messages.
  std::string Text() const { return "the listed size of " + std::to_string(bytes_) + " bytes"; }

 private:
  int64_t bytes_;
};

}  // namespace tq
