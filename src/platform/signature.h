// Release signatures: ECDSA over the NIST P-256 curve with SHA-256, verified by the
// system's own cryptography (OpenSSL's libcrypto, Windows CNG). Keys and signatures of
// bytes only; the signature file of a manifest and key ids are the release format's
// (release/signature_file.h).
//
// Each value travels as one line of text: a scheme name, ":" and the standard base64
// of its raw bytes.
//
//   public key   ecdsa-p256-pub:BASE64   the 65-byte uncompressed point 04 || X || Y
//   signature    ecdsa-p256-sig:BASE64   the 64 bytes r || s, each big-endian
//   private key  ecdsa-p256-priv:BASE64  the 96 bytes d || X || Y
//
//   auto key = ParsePublicKey("ecdsa-p256-pub:BGZ...");
//   auto sig = ParseSignature(sigText);
//   if (key && sig && VerifySignature(*key, manifestBytes, *sig)) { ... }
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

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

/// Each reader ignores blanks and line ends around the text and nothing else. A public
/// key must be a point on the curve.
[[nodiscard]] Result<PublicKey> ParsePublicKey(std::string_view text);
[[nodiscard]] Result<Signature> ParseSignature(std::string_view text);
[[nodiscard]] Result<PrivateKey> ParsePrivateKey(std::string_view text);

std::string FormatPublicKey(const PublicKey& key);
std::string FormatSignature(const Signature& signature);
std::string FormatPrivateKey(const PrivateKey& key);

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
