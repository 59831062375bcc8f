#include "release/signature_file.h"

#include <algorithm>

#include "base/build_config.h"
#include "base/strings.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace tq {
namespace {

constexpr size_t kKeyIdBytes = 8;

bool IsKeyId(std::string_view text) {
  return text.size() == 2 * kKeyIdBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One line of a signature file, trimmed: the signature, then blanks and its key's id.
Result<SignatureLine> ReadSignatureLine(std::string_view line) {
  const size_t blank = line.find_first_of(" \t");
  SignatureLine read;
  read.signature = TQ_TRY(ParseSignature(line.substr(0, blank)));
  if (blank == std::string_view::npos) return read;
  const std::string_view label = TrimBlanks(line.substr(blank));
  if (!label.starts_with(kKeyIdLabel) || !IsKeyId(label.substr(kKeyIdLabel.size())))
    return Fail("the signature is followed by " + Quote(label) + ", not by \"" +
                std::string(kKeyIdLabel) + "\" and a key id of 16 lower-case hexadecimal digits");
  read.keyId = label.substr(kKeyIdLabel.size());
  return read;
}

// Why no line of a signature file was made by a release key over these bytes.
Error NoReleaseKeyMatches(const std::string& mismatched, bool unknownKey,
                          std::string_view newestLauncherAt) {
  // A trusted key's signature over other bytes: a manifest changed on the way, or one
  // read between the uploads of the manifest and its signature.
  if (!mismatched.empty())
    return Error("manifest does not match its signature by release key " + mismatched,
                 ErrorKind::Integrity);
  // Signatures that name no key (as one key signs, so that launchers from before key ids
  // read it too), none of them by a release key: another key, or other bytes.
  std::string text = unknownKey ? "the release is signed with a key this launcher does not know"
                                : "manifest signature does not match any release key";
  if (!newestLauncherAt.empty())
    text += unknownKey ? "; get the newest launcher from " + std::string(newestLauncherAt)
                       : " (if the release's key changed, get the newest launcher from " +
                             std::string(newestLauncherAt) + ")";
  return Error(text, ErrorKind::UnknownKey);
}

}  // namespace

std::string SignatureURL(std::string_view manifestURL) {
  // User information is never sent; without it, a "#" or "?" in a password cannot pass
  // for the start of the fragment or the query.
  const std::string whole = WithoutUserInfo(manifestURL);
  const std::string_view url = std::string_view(whole).substr(0, whole.find('#'));
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t pathStart = std::min(url.find_first_of("/?", authority), url.size());
  const size_t pathEnd = std::min(url.find('?', authority), url.size());
  std::string out(url.substr(0, pathEnd));
  if (pathEnd == pathStart) out += '/';
  out += kSignatureSuffix;
  out += url.substr(pathEnd);
  return out;
}

std::string KeyId(const PublicKey& key) {
  Sha256 hash;
  hash.Update({reinterpret_cast<const char*>(key.point.data()), key.point.size()});
  const auto digest = hash.Digest();
  return HexEncode(std::span(digest).first(kKeyIdBytes));
}

Result<std::vector<SignatureLine>> ParseSignatureFile(std::string_view text) {
  std::vector<SignatureLine> lines;
  size_t number = 0;
  for (size_t at = 0; at <= text.size(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimBlanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (lines.size() == kMaxSignatureLines)
      return Fail("signature file holds more than " + std::to_string(kMaxSignatureLines) +
                  " signatures");
    auto read = ReadSignatureLine(line);
    if (!read) return Wrap("line " + std::to_string(number + 1), read.error());
    lines.push_back(std::move(*read));
  }
  if (lines.empty()) return Fail("signature is empty");
  return lines;
}

std::string FormatSignatureLine(const SignatureLine& line) {
  std::string text = FormatSignature(line.signature);
  if (!line.keyId.empty()) text += " " + std::string(kKeyIdLabel) + line.keyId;
  return text;
}

Status CheckManifestSignature(std::span<const char> manifest, std::string_view signatureFile,
                              std::span<const PublicKey> releaseKeys,
                              std::string_view newestLauncherAt) {
  auto lines = ParseSignatureFile(signatureFile);
  if (!lines) return Wrap("invalid manifest signature", lines.error());
  std::vector<std::string> ids;
  for (const PublicKey& key : releaseKeys) ids.push_back(KeyId(key));
  std::string mismatched;  // The first trusted key whose signature does not match.
  bool unknownKey = false;
  for (const SignatureLine& line : *lines) {
    bool named = false;
    for (size_t i = 0; i < releaseKeys.size(); ++i) {
      if (!line.keyId.empty() && line.keyId != ids[i]) continue;
      if (VerifySignature(releaseKeys[i], manifest, line.signature)) return {};
      named = !line.keyId.empty();
    }
    if (named && mismatched.empty()) mismatched = line.keyId;
    if (!named && !line.keyId.empty()) unknownKey = true;
  }
  return Fail(NoReleaseKeyMatches(mismatched, unknownKey, newestLauncherAt));
}

Result<std::vector<PublicKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (std::string_view word : SplitAtBlanks(text))
    keys.push_back(TQ_TRY_WRAP("key " + std::to_string(keys.size() + 1), ParsePublicKey(word)));
  return keys;
}

Result<std::vector<PublicKey>> BuiltInReleaseKeys() {
  return TQ_TRY_WRAP("built-in release keys", ParseReleaseKeys(kReleasePublicKeys));
}

Result<std::string> SignatureLines(std::string_view message, std::span<const PrivateKey> keys,
                                   bool nameKeys) {
  std::string lines;
  std::vector<std::string> ids;
  for (const PrivateKey& key : keys) {
    const std::string id = KeyId(key.publicKey);
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      return Fail("key " + id + " is given a second time", ErrorKind::Refused);
    ids.push_back(id);
    const Signature signature = TQ_TRY(SignMessage(key, message));
    lines += FormatSignatureLine({signature, nameKeys ? id : ""}) + "\n";
  }
  return lines;
}

}  // namespace tq
