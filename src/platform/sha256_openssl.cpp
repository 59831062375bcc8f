// SHA-256 through OpenSSL's EVP interface, which picks the CPU's SHA instructions
// where they exist.
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace tq {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Looked up once: a lookup by name for every digest cost a sixth of hashing a 16 KiB
// file. The implementation lives as long as the program.
const EVP_MD* Sha256Implementation() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Without a context or the digest nothing can be hashed; continuing would give
  // wrong digests, which is worse than stopping.
  if (state_->ctx == nullptr ||
      EVP_DigestInit_ex(state_->ctx, Sha256Implementation(), nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const char> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

void Sha256::Finish(std::array<unsigned char, 32>& digest) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size())
    std::abort();
}

}  // namespace tq
