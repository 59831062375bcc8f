/*
 * Builds a gzip member without compressing: a fixed header, stored blocks copying the input, then
 * the CRC-32 and length that a decoder checks.
 */
#include "tests/support/gzip_stored.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tq::test {
namespace {

uint32_t Crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Bits go lowest first, hence the reflected polynomial and right shifts.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data)
    crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Shifting makes the order independent of the host: 0x1234 in two bytes gives 34 12.
void AppendLittle(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string GzipStored(std::string_view data) {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  constexpr size_t kMostStored = 65535;
  size_t at = 0;
  // The body runs before the test, so empty input still gets its required final block; 70000 bytes
  // give blocks of 65535 and 4465.
  do {
    const size_t n = std::min(data.size() - at, kMostStored);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);  // BFINAL, and BTYPE 00: stored.
    AppendLittle(out, static_cast<uint32_t>(n), 2);
    AppendLittle(out, static_cast<uint32_t>(~n & 0xFFFF), 2);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  AppendLittle(out, Crc32(data), 4);
  // The length field is modulo 2^32.
  AppendLittle(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

}  // namespace tq::test
