// Fixed release keys for the tests. The first pair and its signature of "sample" are
// the P-256 / SHA-256 example of RFC 6979 (appendix A.2.5), so both cryptography
// backends are checked against values neither of them made.
#pragma once

#include <string_view>

namespace tq {

inline constexpr std::string_view kTestPrivateKey =
    "ecdsa-p256-priv:ya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyFg/tS6JVqdMclh63TGNW1owEm4kjth+"
    "mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ";
inline constexpr std::string_view kTestPublicKey =
    "ecdsa-p256-pub:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+"
    "2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=";
inline constexpr std::string_view kTestMessage = "sample";
inline constexpr std::string_view kTestSignature =
    "ecdsa-p256-sig:79SLKqy2qP0RQN2c1F6B1p0sh3tWqvmRw00OqE6vNxb3yxyULWV8QdQ2x6G24p9l8+"
    "kA27mv9AZNxKsvhDrNqA==";

}  // namespace tq
