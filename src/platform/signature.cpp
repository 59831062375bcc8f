// The text forms of keys and signatures; the cryptography is the platform's.
#include "platform/signature.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/sha256.h"

namespace tq {
namespace {

// The result is a view into `text`, so it lives no longer than the caller's buffer. Text of blanks
// alone gives an empty view, which the callers test for.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The raw bytes of "scheme:BASE64", which must be exactly `size` long.
Result<std::vector<unsigned char>> ReadForm(std::string_view text, std::string_view scheme,
                                            std::string_view what, size_t size) {
  text = TrimBlanks(text);
  if (text.empty()) return Fail(std::string(what) + " is empty");
  // The size test comes first and uses <=, so text[scheme.size()] exists when it is read. A bare
  // scheme name without ":" is refused here too.
  if (text.size() <= scheme.size() || text.substr(0, scheme.size()) != scheme ||
      text[scheme.size()] != ':')
    return Fail(std::string(what) + " does not start with \"" + std::string(scheme) + ":\"");
  auto bytes = Base64Decode(text.substr(scheme.size() + 1));
  if (!bytes) return Fail(std::string(what) + " is not valid base64");
  if (bytes->size() != size)
    return Fail(std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                std::to_string(size));
  // Moving keeps the decoded bytes in one buffer; ParsePrivateKey relies on that when it clears
  // them.
  return std::move(*bytes);
}

std::string WriteForm(std::string_view scheme, std::span<const unsigned char> bytes) {
  return std::string(scheme) + ":" + Base64Encode(bytes);
}

// Shared by KeyId, which cuts the digest to this length, and IsKeyId, which expects two digits for
// each byte: 16 in all.
constexpr size_t kKeyIdBytes = 8;

// Upper-case digits are refused, so an id has just one spelling.
bool IsKeyId(std::string_view text) {
  return text.size() == 2 * kKeyIdBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One line of a signature file, trimmed: the signature, then blanks and its key's id.
Result<SignatureLine> ReadSignatureLine(std::string_view line) {
  // The line must come in trimmed: a leading blank would leave an empty signature part. Without a
  // blank, substr(0, npos) takes the whole line and keyId stays empty.
  const size_t blank = line.find_first_of(" \t");
  SignatureLine read;
  read.signature = TQ_TRY(ParseSignature(line.substr(0, blank)));
  if (blank == std::string_view::npos) return read;
  // Everything after the signature counts as the label, so a second "key:..." on the line makes it
  // too long for IsKeyId and the line is refused.
  const std::string_view label = TrimBlanks(line.substr(blank));
  if (!label.starts_with(kKeyIdLabel) || !IsKeyId(label.substr(kKeyIdLabel.size())))
    return Fail("the signature is followed by " + Quote(label) + ", not by \"" +
                std::string(kKeyIdLabel) + "\" and a key id of 16 lower-case hexadecimal digits");
  read.keyId = label.substr(kKeyIdLabel.size());
  return read;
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
  // The text leaves out the 04 that starts a point. Bytes 0 to 31 are d; bytes 32 to 95 are X and
  // Y and go to point[1] to point[64], behind the 04 set here.
  std::copy_n(bytes.begin(), 32, key.scalar.begin());
  key.publicKey.point[0] = 0x04;
  std::copy(bytes.begin() + 32, bytes.end(), key.publicKey.point.begin() + 1);
  std::fill(bytes.begin(), bytes.end(), 0);

  // This looks at the public half alone. A scalar that belongs to another point passes here and
  // comes to light in SignMessage.
  if (!IsValidPublicKey(key.publicKey))
    return Fail("private key's public half is not a point of P-256");
  return key;
}

std::string FormatPublicKey(const PublicKey& key) { return WriteForm(kPublicKeyScheme, key.point); }

std::string FormatSignature(const Signature& signature) {
  return WriteForm(kSignatureScheme, signature.rs);
}

std::string KeyId(const PublicKey& key) {
  Sha256 hash;
  // All 65 bytes go in, the leading 04 included; leaving it out would change every id.
  hash.Update({reinterpret_cast<const char*>(key.point.data()), key.point.size()});
  const auto digest = hash.Digest();
  return HexEncode(std::span(digest).first(kKeyIdBytes));
}

Result<std::vector<SignatureLine>> ParseSignatureFile(std::string_view text) {
  std::vector<SignatureLine> lines;
  size_t number = 0;
  // The counter moves in the loop header, so blank lines skipped by `continue` are still counted
  // and errors name the real line. With "a\nb" (size 3), `at` goes 0, 2, 4 and the loop ends; text
  // that ends in "\n" gets one last empty pass, which is skipped.
  for (size_t at = 0; at <= text.size(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimBlanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    // Tested before the line is read, so a ninth line that isn't blank is refused for the count
    // even when it is malformed. Blank lines don't use up the limit.
    if (lines.size() == kMaxSignatureLines)
      return Fail("signature file holds more than " + std::to_string(kMaxSignatureLines) +
                  " signatures");
    auto read = ReadSignatureLine(line);
    // `number` counts from 0, people from 1.
    if (!read) return Wrap("line " + std::to_string(number + 1), read.error());
    lines.push_back(std::move(*read));
  }
  if (lines.empty()) return Fail("signature is empty");
  return lines;
}

std::string FormatSignatureLine(const SignatureLine& line) {
  std::string text = FormatSignature(line.signature);
  // The id is written as it stands. One that IsKeyId refuses would give a line ParseSignatureFile
  // can't read back.
  if (!line.keyId.empty()) text += " " + std::string(kKeyIdLabel) + line.keyId;
  return text;
}

std::string FormatPrivateKey(const PrivateKey& key) {
  std::array<unsigned char, 96> raw{};
  std::copy(key.scalar.begin(), key.scalar.end(), raw.begin());
  // Starting at begin() + 1 drops the 04, so 32 bytes of d and 64 of X and Y fill the 96 exactly,
  // in the order ParsePrivateKey expects.
  std::copy(key.publicKey.point.begin() + 1, key.publicKey.point.end(), raw.begin() + 32);
  std::string text = WriteForm(kPrivateKeyScheme, raw);
  raw.fill(0);
  return text;
}

}  // namespace tq
