// The signature file of a release manifest (its ".sig") and the release keys it is
// checked with.
//
// A release key is named by its key id: the first 8 bytes of the SHA-256 of its 65-byte
// point, as 16 lower-case hexadecimal digits. A signature file holds one to
// kMaxSignatureLines signatures of the manifest's exact bytes, one a line, each followed
// by a blank and the id of the key that made it, so that a reader tries only the keys
// it trusts; a line may also be a bare signature, naming no key (the form of the first
// releases):
//
//   ecdsa-p256-sig:BASE64 key:0123456789abcdef
//   ecdsa-p256-sig:BASE64 key:fedcba9876543210
//
// It is served at the manifest's address with ".sig" added to its path (SignatureURL).
// Keys and signatures of bytes are the platform's (platform/signature.h); nothing here
// touches the network or the disk.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/signature.h"

namespace tq {

/// The signature of a manifest is served at the manifest's address with this added to
/// its path (SignatureURL).
inline constexpr std::string_view kSignatureSuffix = ".sig";
/// The most of a signature file that is read; a longer one is refused. Room for
/// kMaxSignatureLines lines of about 120 bytes many times over.
inline constexpr size_t kSignatureLimit = 4096;
/// What a line of a signature file names its key by: "key:" and the key's id.
inline constexpr std::string_view kKeyIdLabel = "key:";
/// The most signatures a signature file may hold: room for a rotation of several keys.
inline constexpr size_t kMaxSignatureLines = 8;

/// Where the signature of the manifest at `manifestURL` is served: the same address
/// with ".sig" added to its path, its query kept and its fragment dropped
/// ("https://h/m.json?cb=2#top" gives "https://h/m.json.sig?cb=2"), and so is its user
/// information, which no request sends. An address with no path gets "/.sig".
std::string SignatureURL(std::string_view manifestURL);

/// The key's id: 16 lower-case hexadecimal digits (see above).
std::string KeyId(const PublicKey& key);

/// One line of a signature file.
struct SignatureLine {
  Signature signature;
  /// The key id the line names; empty when it names none (try every trusted key).
  std::string keyId;

  bool operator==(const SignatureLine&) const = default;
};

/// Reads a signature file: lines ended by "\n" (a "\r" before it, blanks around a line
/// and blank lines are ignored), each a signature, optionally followed by blanks and
/// "key:" with a key id; at least one and at most kMaxSignatureLines of them. An error
/// names the line it found wrong ("line 2: ...").
[[nodiscard]] Result<std::vector<SignatureLine>> ParseSignatureFile(std::string_view text);
/// "ecdsa-p256-sig:BASE64 key:ID", or the signature alone when the line names no key;
/// without a line end.
std::string FormatSignatureLine(const SignatureLine& line);

/// The lines of a signature file of `message` by each of `keys`, each ending in "\n" and
/// naming its key when `nameKeys`; a key given twice is an error.
[[nodiscard]] Result<std::string> SignatureLines(std::string_view message,
                                                 std::span<const PrivateKey> keys, bool nameKeys);

/// Checks that `signatureFile` (the text of a .sig) holds a signature of exactly
/// `manifest` by one of `releaseKeys`: a line naming a key id is tried with the keys of
/// that id only, a line naming none with every key. Fails as a player should read it:
/// when a line of a trusted key does not match, it names that key; otherwise, when a
/// line names a key that none of `releaseKeys` is (a key this launcher does not know),
/// it says where the newest launcher is (`newestLauncherAt`).
[[nodiscard]] Status CheckManifestSignature(std::span<const char> manifest,
                                            std::string_view signatureFile,
                                            std::span<const PublicKey> releaseKeys,
                                            std::string_view newestLauncherAt);

/// The release keys in `text`, separated by blanks. A key that does not read is an
/// error that says which one it was.
[[nodiscard]] Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text);

/// The release keys built into the program (TQ_RELEASE_PUBLIC_KEYS); none when the
/// build names none. A key that does not read is an error.
[[nodiscard]] Result<std::vector<PublicKey>> BuiltInReleaseKeys();

}  // namespace tq
