/*
 * Implements one-shot SHA-256, streamed SHA-256 and random bytes on Windows CNG. A stream opens
 * its hash in the constructor, takes data through Update and closes the calculation in Finish, so
 * each stream gives one digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/crypto.h"
#include "base/sha256_stream.h"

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

struct Sha256Stream::State {
  // Stays null until a hash is created; Update, Finish and the destructor test it before using the
  // handle.
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // With no buffer passed for the hash object, CNG allocates it and frees it in BCryptDestroyHash.
  BCryptCreateHash(BCRYPT_SHA256_ALG_HANDLE, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::Update(std::string_view piece) {
  if (state_->hash)
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                   static_cast<ULONG>(piece.size()), 0);
}
Sha256Digest Sha256Stream::Finish() {
  Sha256Digest d{};
  if (state_->hash) BCryptFinishHash(state_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // The system-preferred flag requires the null algorithm handle. A request for zero bytes skips
  // the call and returns an empty string.
  if (n && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                           BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail(codes::kRandomFailed, "the random source failed");
  }
  return out;
}

}  // namespace qorv
