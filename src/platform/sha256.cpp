#include "platform/sha256.h"

#include <memory>

#include "base/strings.h"
#include "platform/fs.h"

namespace tq {

std::array<unsigned char, 32> Sha256::Digest() {
  std::array<unsigned char, 32> digest{};
  Finish(digest);
  return digest;
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::string Sha256Hex(std::span<const char> data) {
  Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

Result<std::string> FileSHA256(const std::string& path) {
  // On failure the file is closed by its destructor.
  std::unique_ptr<fs::File> file = TQ_TRY(fs::OpenForRead(path));
  return FileSHA256(*file);
}

Result<std::string> FileSHA256(fs::File& file) {
  Sha256 digest;
  constexpr size_t kReadSize = 65536;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (;;) {
    const size_t read = TQ_TRY(file.Read(std::span<char>(buffer.get(), kReadSize)));
    if (read == 0) break;
    digest.Update(std::span<const char>(buffer.get(), read));
  }
  (void)file.Close();  // Closing a file that was only read loses nothing.

  return digest.HexDigest();
}

}  // namespace tq
