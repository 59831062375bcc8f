// ECDSA P-256 with SHA-256 through OpenSSL's EVP interface.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "platform/signature.h"

namespace tq {
namespace {

// One deleter for every OpenSSL type used here; the overload is picked by the pointer's type.
// BIGNUM gets the clearing form because it may hold the private scalar.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL's name for the curve that NIST calls P-256, so it matches the "P-256" given to the key
// generator below.
constexpr char kGroup[] = "prime256v1";

// Builds a key from its parts; `scalar` is null for a public key.
Owned<EVP_PKEY> ImportKey(const PublicKey& pub, const std::array<unsigned char, 32>* scalar) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // Declared outside the `if` because the builder keeps only a pointer to the number and reads it
  // in OSSL_PARAM_BLD_to_param. Freed any earlier, it would leave that pointer dangling.
  Owned<BIGNUM> d;
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.point.data(),
                                       pub.point.size()) != 1)
    return nullptr;
  if (scalar) {
    d.reset(BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), nullptr));
    if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
      return nullptr;
  }
  // A null result here or on the next line is caught by the joint test below, before either is
  // used.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Importing the point checks that it lies on the curve.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  // EVP_PKEY_fromdata hands over a new key, and from here the unique_ptr owns it.
  return Owned<EVP_PKEY>(key);
}

}  // namespace

bool IsValidPublicKey(const PublicKey& key) { return ImportKey(key, nullptr) != nullptr; }

bool VerifySignature(const PublicKey& key, std::span<const char> message,
                     const Signature& signature) {
  Owned<EVP_PKEY> pkey = ImportKey(key, nullptr);
  if (!pkey) return false;

  // OpenSSL verifies the DER form; r and s are re-encoded from the fixed-size halves.
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // Plain pointers, because ECDSA_SIG_set0 takes both numbers over when it succeeds; an owner here
  // would then free them twice. When it fails, or isn't reached, they are still ours, and BN_free
  // accepts null.
  BIGNUM* r = BN_bin2bn(signature.rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.rs.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself, so it must go back through OPENSSL_free.
  // The length varies: DER drops leading zeros and adds a zero byte before a number whose top bit
  // is set, which gives at most 72 bytes for two 32-byte numbers.
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwned(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
    return false;
  // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for an error.
  // Comparing with 1 keeps an error from passing as true.
  return EVP_DigestVerify(md.get(), der, static_cast<size_t>(derSize),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<PrivateKey> GeneratePrivateKey() {
  Owned<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return Fail("generating a P-256 key failed");
  PrivateKey key;
  BIGNUM* d = nullptr;
  size_t pointSize = 0;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
    return Fail("reading the new private key failed");
  // The call above allocated the number because `d` was null, so it is owned at once and cleared
  // on every way out.
  Owned<BIGNUM> dOwned(d);
  // The padded form matters: a scalar that fits in 31 bytes is written with one leading zero. The
  // unpadded call would write 31 bytes and leave d shifted by one. The point is checked for 65
  // bytes and a leading 04, since a compressed one wouldn't fit the text form.
  if (BN_bn2binpad(d, key.scalar.data(), static_cast<int>(key.scalar.size())) != 32 ||
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      key.publicKey.point.data(), key.publicKey.point.size(),
                                      &pointSize) != 1 ||
      pointSize != key.publicKey.point.size() || key.publicKey.point[0] != 0x04)
    return Fail("reading the new key pair failed");
  return key;
}

Result<Signature> SignMessage(const PrivateKey& key, std::span<const char> message) {
  Owned<EVP_PKEY> pkey = ImportKey(key.publicKey, &key.scalar);
  if (!pkey) return Fail("the private key is not a P-256 key");
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  size_t derSize = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The second call, with a null buffer, only asks for the size. It reports an upper limit, not
  // the length of the signature to come.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &derSize, data, message.size()) != 1)
    return Fail("signing failed");
  std::vector<unsigned char> der(derSize);
  // This sets derSize to the real length, which may be less than der.size(), so the decoding below
  // must use derSize.
  if (EVP_DigestSign(md.get(), der.data(), &derSize, data, message.size()) != 1)
    return Fail("signing failed");

  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy of its own.
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  if (!sig) return Fail("signing failed: unreadable signature");
  Signature out;
  // r and s still belong to `sig` and aren't freed here. Each is padded on the left to 32 bytes; a
  // number that needs more makes the call return -1.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.rs.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.rs.data() + 32, 32) != 32)
    return Fail("signing failed: oversized signature");
  // The check imports the public half without the scalar, just as a reader holding only the public
  // key would.
  if (!VerifySignature(key.publicKey, message, out))
    return Fail("the private key does not belong to its public key");
  return out;
}

}  // namespace tq
