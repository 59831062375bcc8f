// The readers of the release signature (one line, and the text of a downloaded .sig
// with its lines and key ids) and of the key forms. Whatever reads must write back as
// the same value, in the one canonical text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/signature.h"
#include "release/signature_file.h"

namespace {

// The example key of RFC 6979 (A.2.5).
constexpr std::string_view kKey =
    "ecdsa-p256-pub:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+"
    "2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto sig = tq::ParseSignature(text)) {
    const std::string again = tq::FormatSignature(*sig);
    TQ_FUZZ_CHECK(text.find(again) != std::string_view::npos);
    auto reread = tq::ParseSignature(again);
    TQ_FUZZ_CHECK(reread && *reread == *sig);
    static const tq::PublicKey key = tq::ParsePublicKey(kKey).value();
    (void)tq::VerifySignature(key, std::span<const char>(text.data(), text.size()), *sig);
  }
  if (auto lines = tq::ParseSignatureFile(text)) {
    TQ_FUZZ_CHECK(!lines->empty() && lines->size() <= tq::kMaxSignatureLines);
    std::string again;
    for (const tq::SignatureLine& line : *lines) {
      TQ_FUZZ_CHECK(text.find(tq::FormatSignature(line.signature)) != std::string_view::npos);
      TQ_FUZZ_CHECK(line.keyId.empty() || line.keyId.size() == 16);
      TQ_FUZZ_CHECK(text.find(line.keyId) != std::string_view::npos);
      again += tq::FormatSignatureLine(line) + "\n";
    }
    auto reread = tq::ParseSignatureFile(again);
    TQ_FUZZ_CHECK(reread && *reread == *lines);
  }
  if (auto key = tq::ParsePublicKey(text)) {
    TQ_FUZZ_CHECK(key->point[0] == 0x04);
    auto reread = tq::ParsePublicKey(tq::FormatPublicKey(*key));
    TQ_FUZZ_CHECK(reread && *reread == *key);
  }
  if (auto key = tq::ParsePrivateKey(text)) {
    auto reread = tq::ParsePrivateKey(tq::FormatPrivateKey(*key));
    TQ_FUZZ_CHECK(reread && reread->scalar == key->scalar && reread->publicKey == key->publicKey);
  }
  return 0;
}
