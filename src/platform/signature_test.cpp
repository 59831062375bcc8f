/*
 * Exercises the text forms, verification, key generation and signing through the public functions
 * alone, so the same tests fit whichever backend is linked in. Fixed keys, messages and signatures
 * come from the support header; small helpers parse them anew for each use, so the verification
 * tests depend on the parsers too. Fresh key pairs supply valid keys that differ from the fixed
 * one. The refusal tests compare exact error messages, so rewording an error in the parsers or in
 * SignMessage means changing it here as well.
 */
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/release_keys.h"

namespace tq {
namespace {

// Only a view. A temporary such as `message + "\n"` lives to the end of the full expression, long
// enough for the call it is passed to.
std::span<const char> Bytes(std::string_view s) { return {s.data(), s.size()}; }

PublicKey TestKey() { return ParsePublicKey(kTestPublicKey).value(); }
Signature TestSignature() { return ParseSignature(kTestSignature).value(); }

TEST(Signature, VerifiesTheFixedVectorsOfTheStandardAndOfBothBackends) {
  EXPECT_TRUE(VerifySignature(TestKey(), Bytes(kTestMessage), TestSignature()));
  for (std::string_view text : {kCrossSignatureOpenSsl, kCrossSignatureCng}) {
    SCOPED_TRACE(text);
    auto sig = ParseSignature(text);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_TRUE(VerifySignature(TestKey(), Bytes(kCrossMessage), *sig));
    // The same signature must fail for another message; otherwise a verifier that accepts
    // everything would pass this test.
    EXPECT_FALSE(VerifySignature(TestKey(), Bytes(kTestMessage), *sig));
  }
}

TEST(Signature, RefusesAnyChangeToMessageSignatureOrKey) {
  const std::string message(kTestMessage);
  // Flips the lowest bit of one byte at a time, so a verifier that skipped any part of the message
  // would be noticed.
  for (size_t i = 0; i < message.size(); ++i) {
    SCOPED_TRACE("message byte " + std::to_string(i));
    std::string changed = message;
    changed[i] ^= 0x01;
    EXPECT_FALSE(VerifySignature(TestKey(), Bytes(changed), TestSignature()));
  }
  EXPECT_FALSE(VerifySignature(TestKey(), Bytes(message + "\n"), TestSignature()));
  EXPECT_FALSE(VerifySignature(TestKey(), Bytes(""), TestSignature()));
  // Bytes 0 and 31 are the first and last of r, 32 and 63 those of s, so both numbers are changed
  // at both ends.
  for (size_t i : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE("signature byte " + std::to_string(i));
    Signature changed = TestSignature();
    changed.rs[i] ^= 0x80;
    EXPECT_FALSE(VerifySignature(TestKey(), Bytes(message), changed));
  }
  // r and s are both zero here, outside the range ECDSA allows, which starts at 1.
  EXPECT_FALSE(VerifySignature(TestKey(), Bytes(message), Signature{}));
  // A generated key is a real point of the curve, so the refusal comes from the mismatch and not
  // from a malformed key.
  auto other = GeneratePrivateKey();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(VerifySignature(other->publicKey, Bytes(message), TestSignature()));
}

TEST(Signature, SignsWhatTheOtherSideVerifies) {
  auto key = ParsePrivateKey(kTestPrivateKey);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->publicKey, TestKey());
  const std::string message = "{\"version\":\"1.0\"}\n";
  // The signature is checked by verifying it and not against fixed bytes, since ECDSA may use a
  // random number for each signature and two runs may then differ.
  auto sig = SignMessage(*key, Bytes(message));
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifySignature(TestKey(), Bytes(message), *sig));
  EXPECT_FALSE(VerifySignature(TestKey(), Bytes(message + " "), *sig));

  auto fresh = GeneratePrivateKey();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->publicKey, TestKey());
  // The fresh key goes through its text form before it signs, and its public half does so before
  // it verifies. A misplaced d, X or Y in either direction would break the signature check below.
  auto again = ParsePrivateKey(FormatPrivateKey(*fresh));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->scalar, fresh->scalar);
  auto freshSig = SignMessage(*again, Bytes(message));
  ASSERT_TRUE(freshSig) << freshSig.error().message();
  auto pub = ParsePublicKey(FormatPublicKey(fresh->publicKey));
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_TRUE(VerifySignature(*pub, Bytes(message), *freshSig));
}

TEST(Signature, RefusesAPrivateKeyWhoseHalvesDoNotBelongTogether) {
  auto key = ParsePrivateKey(kTestPrivateKey).value();
  auto other = GeneratePrivateKey().value();
  // Each half is valid on its own, only the pairing is wrong. The expected message is that of the
  // closing check in SignMessage, which shows that the refusal did not come from an earlier step.
  key.publicKey = other.publicKey;
  auto sig = SignMessage(key, Bytes("x"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "the private key does not belong to its public key");
}

TEST(Signature, TextFormsRoundTripAndAllowSurroundingBlanksOnly) {
  EXPECT_EQ(FormatPublicKey(TestKey()), kTestPublicKey);
  EXPECT_EQ(FormatSignature(TestSignature()), kTestSignature);
  EXPECT_EQ(FormatPrivateKey(ParsePrivateKey(kTestPrivateKey).value()), kTestPrivateKey);
  // Blanks in front and a Windows line end behind are trimmed; a blank inside the base64 is
  // refused in the next test.
  auto padded = ParseSignature("  " + std::string(kTestSignature) + "\r\n");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, TestSignature());
}

TEST(Signature, ReadersRefuseMalformedText) {
  const std::string sig(kTestSignature);
  // The 64 bytes make 88 base64 characters: 21 full groups for 63 bytes, then two characters and
  // "==". So the first 84 characters decode cleanly to 63 bytes and fail on length, while the
  // first 86 lack their padding and fail as base64.
  const std::string body = sig.substr(sig.find(':') + 1);
  // `text` is a std::string so that the case with an embedded NUL keeps its full length.
  struct Case {
    std::string text;
    const char* error;
  } signatures[] = {
      {"", "signature is empty"},
      {" \n", "signature is empty"},
      {body, "signature does not start with \"ecdsa-p256-sig:\""},
      {"ecdsa-p256-sig", "signature does not start with \"ecdsa-p256-sig:\""},
      {"ECDSA-P256-SIG:" + body, "signature does not start with \"ecdsa-p256-sig:\""},
      {std::string(kTestPublicKey), "signature does not start with \"ecdsa-p256-sig:\""},
      {"ecdsa-p256-sig:", "signature holds 0 bytes, not 64"},
      {"ecdsa-p256-sig:" + body.substr(0, 84), "signature holds 63 bytes, not 64"},
      {"ecdsa-p256-sig:" + body + "AAAA", "signature is not valid base64"},
      {"ecdsa-p256-sig:" + body.substr(0, 40) + " " + body.substr(41),
       "signature is not valid base64"},
      {"ecdsa-p256-sig:" + body.substr(0, 40) + "-" + body.substr(41),
       "signature is not valid base64"},
      {"ecdsa-p256-sig:" + body.substr(0, 86), "signature is not valid base64"},
      // The last character carries bits past the 64th byte.
      {"ecdsa-p256-sig:" + body.substr(0, 85) + "B==", "signature is not valid base64"},
      {sig + "\n" + sig, "signature is not valid base64"},
      {std::string(sig).insert(20, 1, '\0'), "signature is not valid base64"},
  };
  for (const Case& c : signatures) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseSignature(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }

  // The first byte decides several cases: "BG" decodes to 04, "B2" to the hybrid tag 07. 87 times
  // 'A' and one "=" give 65 zero bytes, the right length with the wrong tag, while 88 times 'A'
  // give 66 bytes and fail on length before the point is looked at.
  struct KeyCase {
    std::string text;
    const char* error;
  } keys[] = {
      {std::string(kTestSignature), "public key does not start with \"ecdsa-p256-pub:\""},
      // The same point in the hybrid form.
      {"ecdsa-p256-pub:B2D+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+"
       "2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=",
       "public key is not a point of P-256"},
      {"ecdsa-p256-pub:" + std::string(87, 'A') + "=", "public key is not a point of P-256"},
      {"ecdsa-p256-pub:" + std::string(88, 'A'), "public key holds 66 bytes, not 65"},
      {"ecdsa-p256-pub:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+"
       "2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIg==",
       "public key holds 64 bytes, not 65"},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.text);
    auto parsed = ParsePublicKey(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // Not on the curve: the last byte of Y changed. OpenSSL and Windows refuse it when it
  // is read; Wine's CNG takes it, but then it verifies nothing.
  auto offCurve = ParsePublicKey(
      "ecdsa-p256-pub:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+"
      "2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpg=");
  if (offCurve)
    EXPECT_FALSE(VerifySignature(*offCurve, Bytes(kTestMessage), TestSignature()));
  else
    EXPECT_EQ(offCurve.error().message(), "public key is not a point of P-256");

  // The two scheme names share their first 12 characters, "ecdsa-p256-p", so this needs the whole
  // name to be compared.
  auto priv = ParsePrivateKey(kTestPublicKey);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().message(), "private key does not start with \"ecdsa-p256-priv:\"");
}
}  // namespace
}  // namespace tq
