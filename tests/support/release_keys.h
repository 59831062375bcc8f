// Fixed release keys for the tests. The key pair and its signature of "sample" are the
// P-256 / SHA-256 example of RFC 6979 (appendix A.2.5), so both cryptography backends
// are checked against values neither of them made.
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

// Signatures of kCrossMessage with the key above, one made by each backend (tqctl sign on
// Linux, tqctl.exe sign under Wine): each backend must verify the other's.
inline constexpr std::string_view kCrossMessage = "cross-platform vector\n";
inline constexpr std::string_view kCrossSignatureOpenSsl =
    "ecdsa-p256-sig:l8NHzq5qRHPCIMmtZVxuobQgiqnEScQWbcqRfu3/4iLC3Q+"
    "5y4MVb9vM0PUPJkEAOWnoBKGmfPvhAnhYzRRDfA==";
inline constexpr std::string_view kCrossSignatureCng =
    "ecdsa-p256-sig:72dj/"
    "Tex7MbNmDwdadwE6Le7gVM8Wzs5G5e6VIK9JCh2pPZNfsGTHTp2wsk08CXB4nrHUgtChyuCjowMYhrJEA==";

}  // namespace tq
