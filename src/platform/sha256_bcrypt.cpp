// SHA-256 through the system's CNG provider (BCrypt), which uses the CPU's SHA
// instructions where they exist.

#include <cstdlib>

#include "platform/internal/win_bcrypt.h"
#include "platform/sha256.h"

namespace tq {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Without the provider nothing can be hashed; continuing would give wrong digests,
  // which is worse than stopping.
  BCRYPT_ALG_HANDLE alg = win::Sha256Provider();
  if (alg == nullptr || BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    std::abort();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const char> data) {
  while (!data.empty()) {
    const ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    if (BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n,
                       0) < 0)
      std::abort();
    data = data.subspan(n);
  }
}

void Sha256::Finish(std::array<unsigned char, 32>& digest) {
  if (BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0)
    std::abort();
}

}  // namespace tq
