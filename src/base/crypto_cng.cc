#include <windows.h>
#include <bcrypt.h>

#include "base/crypto.h"

// The algorithm pseudo-handle of Windows 10 (documented value); mingw lacks it.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE (reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<ULONG_PTR>(0x41)))
#endif

namespace qorv {

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  BCryptHash(BCRYPT_SHA256_ALG_HANDLE, nullptr, 0,
             reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()),
             d.data(), static_cast<ULONG>(d.size()));
  return d;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                           BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail(codes::kRandomFailed, "the random source failed");
  }
  return out;
}

}  // namespace qorv
