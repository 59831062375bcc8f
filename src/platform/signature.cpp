// The text forms of keys and signatures; the cryptography is the platform's.
#include "platform/signature.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace tq {
namespace {

// The raw bytes of "scheme:BASE64", which must be exactly `size` long.
Result<std::vector<unsigned char>> ReadForm(std::string_view text, std::string_view scheme,
                                            std::string_view what, size_t size) {
  text = TrimBlanks(text);
  if (text.empty()) return Fail(std::string(what) + " is empty");
  // The length test has to come first: it keeps text[scheme.size()] inside the view. A bare
  // "ecdsa-p256-sig" of 14 characters is refused here instead of being read one past its end.
  if (text.size() <= scheme.size() || text.substr(0, scheme.size()) != scheme ||
      text[scheme.size()] != ':')
    return Fail(std::string(what) + " does not start with \"" + std::string(scheme) + ":\"");
  auto bytes = Base64Decode(text.substr(scheme.size() + 1));
  if (!bytes) return Fail(std::string(what) + " is not valid base64");
  // The callers copy the result into fixed arrays without another check, so this exact match is
  // what keeps those copies in bounds.
  if (bytes->size() != size)
    return Fail(std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                std::to_string(size));
  return std::move(*bytes);
}

std::string WriteForm(std::string_view scheme, std::span<const unsigned char> bytes) {
  return std::string(scheme) + ":" + Base64Encode(bytes);
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view text) {
  PublicKey key;
  const auto bytes = TQ_TRY(ReadForm(text, kPublicKeyScheme, "public key", key.point.size()));
  std::copy(bytes.begin(), bytes.end(), key.point.begin());
  // Only the uncompressed form: the hybrid forms (06, 07) have the same length.
  if (key.point[0] != 0x04 || !IsValidPublicKey(key))
    return Fail("public key is not a point of P-256");
  return key;
}

// Checks only the form and the length. Any 64 bytes parse, all zeros included; whether r and s
// mean anything is decided in VerifySignature.
Result<Signature> ParseSignature(std::string_view text) {
  Signature sig;
  const auto bytes = TQ_TRY(ReadForm(text, kSignatureScheme, "signature", sig.rs.size()));
  std::copy(bytes.begin(), bytes.end(), sig.rs.begin());

  return sig;
}

Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  PrivateKey key;
  // Moved out of the result, so that the one copy of the secret is the one cleared.
  auto bytes = TQ_TRY(ReadForm(text, kPrivateKeyScheme, "private key", 96));
  // Bytes 0 to 31 are d, bytes 32 to 95 are X and Y. The text carries no 04 tag, so it is put back
  // at point[0] and the 64 bytes go in behind it.
  std::copy_n(bytes.begin(), 32, key.scalar.begin());
  key.publicKey.point[0] = 0x04;
  std::copy(bytes.begin() + 32, bytes.end(), key.publicKey.point.begin() + 1);
  std::fill(bytes.begin(), bytes.end(), 0);

  // Only the public half is tested. A d that does not match it still parses and is refused by
  // SignMessage.
  if (!IsValidPublicKey(key.publicKey))
    return Fail("private key's public half is not a point of P-256");
  return key;
}

std::string FormatPublicKey(const PublicKey& key) { return WriteForm(kPublicKeyScheme, key.point); }

std::string FormatSignature(const Signature& signature) {
  return WriteForm(kSignatureScheme, signature.rs);
}

std::string FormatPrivateKey(const PrivateKey& key) {
  std::array<unsigned char, 96> raw{};
  std::copy(key.scalar.begin(), key.scalar.end(), raw.begin());
  // Leaves out the 04 tag at point[0]: 32 + 64 fills the 96 bytes exactly, in the layout
  // ParsePrivateKey reads.
  std::copy(key.publicKey.point.begin() + 1, key.publicKey.point.end(), raw.begin() + 32);
  std::string text = WriteForm(kPrivateKeyScheme, raw);
  raw.fill(0);
  return text;
}

}  // namespace tq
