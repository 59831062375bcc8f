// The release's signature file, its key ids and the lists of release keys.
#include "release/signature_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/release_keys.h"

namespace tq {
namespace {

// The literal has to read as a key: value() is taken here without a look at the error, so a broken
// constant shows up in whichever test calls this first.
PublicKey TestKey() { return ParsePublicKey(kTestPublicKey).value(); }
Signature TestSignature() { return ParseSignature(kTestSignature).value(); }

TEST(SignatureFile, NamesEachKeyByTheStartOfItsPointsDigest) {
  // Worked out apart from this code: the first 8 bytes of sha256sum of the point.
  EXPECT_EQ(KeyId(TestKey()), "b18b86ce1389e46d");
  // A generated key has another point, so equal ids here would mean that the id does not depend on
  // the key.
  EXPECT_NE(KeyId(GeneratePrivateKey().value().publicKey), KeyId(TestKey()));
}

TEST(SignatureFile, ReadsOneToEightLinesWithOrWithoutKeyIds) {
  const std::string sig(kTestSignature);
  // An empty key id stands for a line that names no key, and FormatSignatureLine then leaves the
  // label out as well.
  const SignatureLine bare{TestSignature(), ""};
  const SignatureLine named{TestSignature(), "b18b86ce1389e46d"};
  const std::string namedText = sig + " key:b18b86ce1389e46d";
  EXPECT_EQ(FormatSignatureLine(named), namedText);
  EXPECT_EQ(FormatSignatureLine(bare), sig);
  // The cases mix tabs, blanks, "\r\n", blank lines and a last line without an end. The last one
  // repeats a line and expects it twice, since reading drops no duplicates.
  struct Case {
    std::string text;
    std::vector<SignatureLine> lines;
  } good[] = {
      {sig + "\n", {bare}},
      {namedText, {named}},
      {" \t" + sig + "\t key:b18b86ce1389e46d \r\n\r\n" + sig + "\r\n", {named, bare}},
      {"\n\n" + namedText + "\n" + namedText, {named, named}},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    auto read = ParseSignatureFile(c.text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.lines);
  }
  // Eight lines are exactly kMaxSignatureLines, the most that is accepted. The bad cases append
  // one more signature to this text to cross the limit.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += namedText + "\n";
  EXPECT_EQ(ParseSignatureFile(eight).value().size(), 8u);

  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {"", "signature is empty"},
      {"\r\n \n\t", "signature is empty"},
      {eight + sig, "signature file holds more than 8 signatures"},
      {"<html>Not Found</html>", "line 1: signature does not start with \"ecdsa-p256-sig:\""},
      {namedText + "\n\n" + sig.substr(0, 50), "line 3: signature is not valid base64"},
      {sig + " b18b86ce1389e46d",
       "line 1: the signature is followed by \"b18b86ce1389e46d\", not by \"key:\" and a key id "
       "of 16 lower-case hexadecimal digits"},
      {sig + " key:B18B86CE1389E46D",
       "line 1: the signature is followed by \"key:B18B86CE1389E46D\", not by \"key:\" and a key "
       "id of 16 lower-case hexadecimal digits"},
      {sig + " key:b18b86ce1389e46",
       "line 1: the signature is followed by \"key:b18b86ce1389e46\", "
       "not by \"key:\" and a key id of 16 lower-case hexadecimal digits"},
      {namedText + " key:b18b86ce1389e46d",
       "line 1: the signature is followed by \"key:b18b86ce1389e46d key:b18b86ce1389e46d\", not by "
       "\"key:\" and a key id of 16 lower-case hexadecimal digits"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto read = ParseSignatureFile(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST(SignatureURL, AddsTheSuffixToThePathAndKeepsTheQuery) {
  // A "?" after "#" belongs to the fragment, so "#top?x" leaves no query to keep, and slashes
  // inside a query do not move the suffix. The last case has "#" and "?" in the user information,
  // where neither may end the address early.
  const struct {
    const char* manifest;
    const char* signature;
  } cases[] = {
      {"https://h/m.json", "https://h/m.json.sig"},
      {"https://h/m.json?cb=2", "https://h/m.json.sig?cb=2"},
      {"https://h/m.json?cb=2#top", "https://h/m.json.sig?cb=2"},
      {"https://h/m.json#top?x", "https://h/m.json.sig"},
      {"https://h/a/m.json?next=/b/c.json", "https://h/a/m.json.sig?next=/b/c.json"},
      {"http://h:8080?x=1", "http://h:8080/.sig?x=1"},
      {"http://h", "http://h/.sig"},
      {"https://h/", "https://h/.sig"},
      {"https://u:p#q?r@h/m.json?a", "https://h/m.json.sig?a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(SignatureURL(c.manifest), c.signature);
  }
}

TEST(ReleaseKeys, ReadsKeysBetweenBlanksAndNamesTheOneThatDoesNotRead) {
  const std::string key(kTestPublicKey);
  // The same key given twice is kept twice; the list is not reduced to distinct keys.
  auto two = ParseReleaseKeys(" " + key + "  " + key + "\n");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(ParseReleaseKeys("").value().size(), 0u);
  // Positions count from 1, so one good key ahead of the broken one makes it "key 2".
  auto bad = ParseReleaseKeys(key + " ecdsa-p256-pub:abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "key 2: public key is not valid base64");
  // The build names none, so the launcher checks nothing.
  EXPECT_EQ(BuiltInReleaseKeys().value().size(), 0u);
}

}  // namespace
}  // namespace tq
