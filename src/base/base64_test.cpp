/*
 * Pins both directions of the codec to known pairs, and checks that texts close to valid base64
 * decode to nothing.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

std::vector<unsigned char> Raw(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(Raw(plain)), coded);
    EXPECT_EQ(Base64Decode(coded), Raw(plain));
  }
  // Each byte value once; 256 leaves one byte over after 85 full groups, so the text also ends in
  // padding.
  const std::vector<unsigned char> all = [] {
    std::vector<unsigned char> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
  }();
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // "Zh==" and "Zm9=" have the right shape but leave unused bits set: "h" is 33, where "g" (32)
  // has its low four bits clear.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "=Zg=", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v",
                           "Zm9v\n", "Zm-v", "Zm_v", "Zm9v===="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64Decode(text));
  }
}

}  // namespace
}  // namespace tq
