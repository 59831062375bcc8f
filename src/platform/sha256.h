// Streamed SHA-256, and the digest of a whole file.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tq {

namespace fs {
class File;
}  // namespace fs

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const char> data);
  /// The digest as 64 lower-case hexadecimal characters. Call once (this or Digest).
  std::string HexDigest();
  /// The 32 bytes of the digest. Call once (this or HexDigest).
  std::array<unsigned char, 32> Digest();

 private:
  /// The 32 bytes of the digest; the platform's part.
  void Finish(std::array<unsigned char, 32>& digest);

  struct State;
  std::unique_ptr<State> state_;
};

/// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::span<const char> data);

/// The SHA-256 of the file's content as 64 lower-case hexadecimal characters.
Result<std::string> FileSHA256(const std::string& path);
/// The same of an open file, read from its position to its end (and then closed).
Result<std::string> FileSHA256(fs::File& file);

}  // namespace tq
