// The system's CNG (BCrypt) algorithm providers, for the *_bcrypt.cpp files only. Each
// is opened once for the life of the process and shared by every object made with it.
#pragma once

// Order matters: windows.h (through win_utf.h) must come before bcrypt.h.
// clang-format off
#include "platform/internal/win_utf.h"
#include <bcrypt.h>
// clang-format on

namespace tq::win {

/// Opens the provider of `algorithm` (a BCRYPT_*_ALGORITHM name); null when the system
/// has none.
inline BCRYPT_ALG_HANDLE OpenAlgorithm(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0) < 0) return nullptr;
  return handle;
}

inline BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

inline BCRYPT_ALG_HANDLE EcdsaP256Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  return provider;
}

}  // namespace tq::win
