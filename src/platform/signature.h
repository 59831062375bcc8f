// Release signatures: ECDSA over the NIST P-256 curve with SHA-256, verified by the
// system's own cryptography (OpenSSL's libcrypto, Windows CNG).
//
// Each value travels as one line of text: a scheme name, ":" and the standard base64
// of its raw bytes.
//
//   public key   ecdsa-p256-pub:BASE64   the 65-byte uncompressed point 04 || X || Y
//   signature    ecdsa-p256-sig:BASE64   the 64 bytes r || s, each big-endian
//   private key  ecdsa-p256-priv:BASE64  the 96 bytes d || X || Y
//
// A key is named by its key id: the first 8 bytes of the SHA-256 of its 65-byte point,
// as 16 lower-case hexadecimal digits. A signature file (a release's .sig) holds one
// to kMaxSignatureLines signatures, one a line, each followed by a blank and the id of
// the key that made it, so that a reader tries only the keys it trusts; a line may
// also be a bare signature, naming no key (the form of the first releases):
//
//   ecdsa-p256-sig:BASE64 key:0123456789abcdef
//   ecdsa-p256-sig:BASE64 key:fedcba9876543210
//
//   auto key = ParsePublicKey("ecdsa-p256-pub:BGZ...");
//   auto sig = ParseSignature(sigText);
//   if (key && sig && VerifySignature(*key, manifestBytes, *sig)) { ... }
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tq {

inline constexpr std::string_view kPublicKeyScheme = "ecdsa-p256-pub";
inline constexpr std::string_view kSignatureScheme = "ecdsa-p256-sig";
inline constexpr std::string_view kPrivateKeyScheme = "ecdsa-p256-priv";

struct PublicKey {
  std::array<unsigned char, 65> point{};

  bool operator==(const PublicKey&) const = default;
};

struct Signature {
  std::array<unsigned char, 64> rs{};

  bool operator==(const Signature&) const = default;
};

struct PrivateKey {
  std::array<unsigned char, 32> scalar{};
  PublicKey publicKey;
};

/// What a line of a signature file names its key by: "key:" and the key's id.
inline constexpr std::string_view kKeyIdLabel = "key:";
/// The most signatures a signature file may hold: room for a rotation of several keys.
inline constexpr size_t kMaxSignatureLines = 8;

/// One line of a signature file.
struct SignatureLine {
  Signature signature;
  /// The key id the line names; empty when it names none (try every trusted key).
  std::string keyId;

  bool operator==(const SignatureLine&) const = default;
};

/// The key's id: 16 lower-case hexadecimal digits (see above).
std::string KeyId(const PublicKey& key);

/// Each reader ignores blanks and line ends around the text and nothing else. A public
/// key must be a point on the curve.
[[nodiscard]] Result<PublicKey> ParsePublicKey(std::string_view text);
[[nodiscard]] Result<Signature> ParseSignature(std::string_view text);
[[nodiscard]] Result<PrivateKey> ParsePrivateKey(std::string_view text);

std::string FormatPublicKey(const PublicKey& key);
std::string FormatSignature(const Signature& signature);
std::string FormatPrivateKey(const PrivateKey& key);

/// Reads a signature file: lines ended by "\n" (a "\r" before it, blanks around a line
/// and blank lines are ignored), each a signature, optionally followed by blanks and
/// "key:" with a key id; at least one and at most kMaxSignatureLines of them. An error
/// names the line it found wrong ("line 2: ...").
[[nodiscard]] Result<std::vector<SignatureLine>> ParseSignatureFile(std::string_view text);
/// "ecdsa-p256-sig:BASE64 key:ID", or the signature alone when the line names no key;
/// without a line end.
std::string FormatSignatureLine(const SignatureLine& line);

/// True only when `signature` is `key`'s signature of exactly `message`.
[[nodiscard]] bool VerifySignature(const PublicKey& key, std::span<const char> message,
                                   const Signature& signature);

/// True when `key` is a point of P-256 that the platform accepts as a public key.
[[nodiscard]] bool IsValidPublicKey(const PublicKey& key);

/// A fresh key pair from the system's random source.
[[nodiscard]] Result<PrivateKey> GeneratePrivateKey();

/// Signs `message` and checks the result against the key's public half, so a key whose
/// two halves do not belong together is an error rather than a useless signature.
[[nodiscard]] Result<Signature> SignMessage(const PrivateKey& key, std::span<const char> message);

}  // namespace tq
