// Streamed SHA-256.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

namespace tq {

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

}  // namespace tq
