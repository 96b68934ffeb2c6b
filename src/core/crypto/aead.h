// AEAD ciphers and key derivations the proxy protocols need, over OpenSSL.
//
// An Aead keeps its cipher context for the life of a session and only swaps
// the nonce per chunk, so a busy connection never re-creates contexts.
// Not thread-safe: one instance per direction of one session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::core::crypto {

enum class Cipher : unsigned char { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;

std::size_t KeySize(Cipher c);

// Most users only seal or only open with a key, so each direction's cipher
// context is set up on its first use.
class Aead {
 public:
  // key must hold KeySize(c) bytes.
  Aead(Cipher c, std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes plain.size() + kTagSize bytes to out.
  bool Seal(std::span<const unsigned char, kNonceSize> nonce, std::string_view aad, std::string_view plain, char* out);
  // Reads sealed (at least kTagSize bytes); writes sealed.size() - kTagSize
  // bytes to out; false when the tag does not match.
  bool Open(std::span<const unsigned char, kNonceSize> nonce, std::string_view aad, std::string_view sealed, char* out);

 private:
  void* Context(bool seal);

  Cipher cipher_;
  std::array<unsigned char, 32> key_{};
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;
};

// A 12-byte little-endian counter nonce, incremented after each use.
struct CounterNonce {
  std::array<unsigned char, kNonceSize> bytes{};
  void Increment() {
    for (auto& b : bytes)
      if (++b != 0) break;
  }
};

std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha224(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t n);
enum class Hash : unsigned char { kSha256, kSha384 };
std::size_t HashSize(Hash h);
// TLS 1.3's HKDF-Expand-Label with an empty context; empty on failure.
std::string ExpandLabel(Hash h, std::string_view secret, std::string_view label, std::size_t n);
// The MD5 chain that turns a password into a key of n bytes.
std::string PasswordKey(std::string_view password, std::size_t n);
// One 16-byte block through AES-128 with no chaining.
std::string Aes128EncryptBlock(std::string_view key, std::string_view block);
std::uint32_t Crc32(std::string_view data);
std::uint32_t Fnv1a32(std::string_view data);
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into 16 bytes.
Result<std::string> ParseUuid(std::string_view text);

}  // namespace qorv::core::crypto
