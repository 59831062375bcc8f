// What the size that a manifest entry lists means for the file's download, in one
// place. A listed size is exact: a body, a declared length or a chunk index must give
// that many bytes, no more (0 means that the file is empty). An entry without a size
// (or with a negative one, which no file has) is bounded only by kUnlistedSizeLimit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "release/manifest.h"

namespace tq {

/// The smallest listed size for which a cut-off download is kept for the next run (and
/// its folder searched for stale parts); a smaller file is simply fetched again. A file
/// without a listed size counts as large.
inline constexpr int64_t kResumableSize = 1024 * 1024;

class ListedSize {
 public:
  explicit ListedSize(std::optional<int64_t> bytes)
      : listed_(bytes && *bytes >= 0), bytes_(listed_ ? *bytes : kUnlistedSizeLimit) {}

  /// Whether a body of `bytes` stays within the listed size (or the limit).
  bool Admits(int64_t bytes) const { return bytes <= bytes_; }
  /// The most bytes the file may have: the listed size, or the limit.
  int64_t Most() const { return bytes_; }
  /// Whether a size is listed at all.
  bool Listed() const { return listed_; }
  /// Whether a description of the file (its chunk index) giving `bytes` agrees.
  bool Agrees(int64_t bytes) const { return listed_ ? bytes == bytes_ : bytes <= bytes_; }
  /// Whether `bytes` are all of the file; never when no size is listed.
  bool IsWhole(int64_t bytes) const { return listed_ && bytes == bytes_; }
  /// Whether a cut-off download keeps its part for the next run.
  bool KeepsParts() const { return !listed_ || bytes_ >= kResumableSize; }
  /// The total that progress counts towards: `declared` when it is 1 or more, else the
  /// listed size (0 when none is listed).
  int64_t ProgressTotal(int64_t declared) const {
    return declared >= 1 ? declared : listed_ ? bytes_ : 0;
  }

  /// "the listed size of N bytes", for messages.
  std::string Text() const {
    return listed_ ? "the listed size of " + std::to_string(bytes_) + " bytes"
                   : "the limit of " + std::to_string(bytes_) + " bytes for a file without a size";
  }

 private:
  bool listed_;
  int64_t bytes_;
};

}  // namespace tq
