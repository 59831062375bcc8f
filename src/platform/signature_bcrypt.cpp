// ECDSA P-256 with SHA-256 through the system's CNG provider (BCrypt). CNG signs and
// verifies a digest; the message is hashed first with our own SHA-256.

#include <cstring>
#include <vector>

#include "platform/internal/win_bcrypt.h"
#include "platform/sha256.h"
#include "platform/signature.h"

namespace tq {
namespace {

// Owns one CNG key handle and destroys it at the end of the scope. Copying is deleted because two
// owners would destroy the same handle twice.
struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle) BCryptDestroyKey(handle);
  }
};

// A key blob: the header, then X and Y, then (for a private key) d.
std::vector<unsigned char> Blob(ULONG magic, const PublicKey& pub,
                                const std::array<unsigned char, 32>* scalar) {
  BCRYPT_ECCKEY_BLOB header{magic, 32};
  // The header is two ULONGs, 8 bytes, so a public blob has 72 bytes and a private one 104.
  std::vector<unsigned char> blob(sizeof header + 64 + (scalar ? 32 : 0));
  std::memcpy(blob.data(), &header, sizeof header);
  // Skips the tag at point[0], which the blob has no room for. CNG therefore never sees it, and a
  // wrong tag has to be caught by the caller, as ParsePublicKey does.
  std::memcpy(blob.data() + sizeof header, pub.point.data() + 1, 64);
  if (scalar) std::memcpy(blob.data() + sizeof header + 64, scalar->data(), 32);
  return blob;
}

// Wipes `blob` whether or not the import succeeds, since it may hold d; a blob therefore serves
// for one import only.
bool Import(const wchar_t* type, std::vector<unsigned char>& blob, Key& key) {
  BCRYPT_ALG_HANDLE alg = win::EcdsaP256Provider();
  const bool ok = alg && BCryptImportKeyPair(alg, nullptr, type, &key.handle, blob.data(),
                                             static_cast<ULONG>(blob.size()), 0) >= 0;
  SecureZeroMemory(blob.data(), blob.size());
  return ok;
}

bool ImportPublic(const PublicKey& pub, Key& key) {
  auto blob = Blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, pub, nullptr);
  return Import(BCRYPT_ECCPUBLIC_BLOB, blob, key);
}

// Starts a new Sha256 for each message, because an object gives its digest only once.
std::array<unsigned char, 32> DigestOf(std::span<const char> message) {
  Sha256 hash;
  hash.Update(message);
  return hash.Digest();
}

}  // namespace

// Valid means that CNG imports the point; the handle is dropped again on return.
bool IsValidPublicKey(const PublicKey& key) {
  Key k;
  return ImportPublic(key, k);
}

bool VerifySignature(const PublicKey& key, std::span<const char> message,
                     const Signature& signature) {
  Key k;
  if (!ImportPublic(key, k)) return false;
  auto digest = DigestOf(message);
  // CNG takes the signature through a non-const pointer, hence the copy.
  Signature sig = signature;
  return BCryptVerifySignature(k.handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                               sig.rs.data(), static_cast<ULONG>(sig.rs.size()), 0) == 0;
}

Result<PrivateKey> GeneratePrivateKey() {
  BCRYPT_ALG_HANDLE alg = win::EcdsaP256Provider();
  Key k;
  // The order matters: a generated key cannot be used or exported until it is finalized.
  if (!alg || BCryptGenerateKeyPair(alg, &k.handle, 256, 0) < 0 ||
      BCryptFinalizeKeyPair(k.handle, 0) < 0)
    return Fail("generating a P-256 key failed");
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG size = 0;
  // The size must be exactly 8 + 96 = 104, because the copies below rely on fixed offsets: X and Y
  // at 8 to 71, d at 72 to 103.
  if (BCryptExportKey(k.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                      static_cast<ULONG>(blob.size()), &size, 0) < 0 ||
      size != blob.size())
    return Fail("reading the new key pair failed");
  PrivateKey key;
  key.publicKey.point[0] = 0x04;
  std::memcpy(key.publicKey.point.data() + 1, blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 64);
  std::memcpy(key.scalar.data(), blob.data() + sizeof(BCRYPT_ECCKEY_BLOB) + 64, 32);
  SecureZeroMemory(blob.data(), blob.size());
  return key;
}

Result<Signature> SignMessage(const PrivateKey& key, std::span<const char> message) {
  Key k;
  auto blob = Blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, key.publicKey, &key.scalar);
  if (!Import(BCRYPT_ECCPRIVATE_BLOB, blob, k)) return Fail("the private key is not a P-256 key");
  auto digest = DigestOf(message);
  Signature out;
  ULONG size = 0;
  if (BCryptSignHash(k.handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                     out.rs.data(), static_cast<ULONG>(out.rs.size()), &size, 0) < 0 ||
      size != out.rs.size())
    return Fail("signing failed");
  // Imports the public half on its own and hashes the message a second time. This is the step that
  // notices a d from another key pair, and `out` is then dropped.
  if (!VerifySignature(key.publicKey, message, out))
    return Fail("the private key does not belong to its public key");
  return out;
}

}  // namespace tq
