#include "platform/sha256.h"

namespace tq {

std::array<unsigned char, 32> Sha256::Digest() {
  std::array<unsigned char, 32> digest{};
  Finish(digest);
  return digest;
}

std::string Sha256::HexDigest() {
  const std::array<unsigned char, 32> digest = Digest();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::span<const char> data) {
  Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

}  // namespace tq
