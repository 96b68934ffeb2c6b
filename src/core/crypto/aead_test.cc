// The session AEAD against OpenSSL's one-shot result for every cipher, at
// lengths around the 128-byte stride where ChaCha20-Poly1305 input is handed
// over in two pieces, plus RFC 8439's worked example and tampered input; our
// HMAC and HKDF against OpenSSL's own.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <string>

#include "core/crypto/aead.h"
#include "core/test_peers.h"

namespace qorv::core::crypto {
namespace {

// Turns each pair of hex digits into one byte, so "d31a" becomes 0xd3 and 0x1a. The bound i + 1 <
// size drops an odd last digit, and std::stoi throws if a pair does not start with a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Seal in one EVP call: what any peer computes.
std::string OneShot(Cipher c, std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain) {
  const EVP_CIPHER* evp = c == Cipher::kAes128Gcm   ? EVP_aes_128_gcm()
                          : c == Cipher::kAes256Gcm ? EVP_aes_256_gcm()
                                                    : EVP_chacha20_poly1305();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Cipher, key and nonce go in together. No nonce length is set because all three ciphers default
  // to 12 bytes, which is kNonceSize.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, evp, nullptr, u(key), u(nonce)), 1);
  // A null output pointer marks the input as associated data: it is authenticated but yields no
  // ciphertext. It has to go in before the plaintext. The count left in n is overwritten by the
  // next call.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, u(aad), static_cast<int>(aad.size()));
  EXPECT_EQ(EVP_EncryptUpdate(ctx, o, &n, u(plain), static_cast<int>(plain.size())), 1);
  // These ciphers emit no bytes here, but the call completes the tag, so the tag can only be
  // fetched after it.
  EVP_EncryptFinal_ex(ctx, o + n, &n);
  // The tag lands right behind the ciphertext, the layout Seal writes: 16 plain bytes give 32
  // bytes, with the tag at offsets 16 to 31.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Aead, MatchesOneShotAtEveryLengthAroundTheSplit) {
  const std::size_t lengths[] = {0, 1, 16, 127, 128, 129, 255, 256, 2049, 16383, 16384, 16385};
  for (Cipher c : {Cipher::kAes128Gcm, Cipher::kAes256Gcm, Cipher::kChacha20Poly1305}) {
    std::string key = testing::Blob(KeySize(c), 1);
    // One instance serves every length, so each pass after the first runs on contexts that earlier
    // calls, including failed opens, have already used. A context that kept stale state would show
    // up as a mismatch with OneShot, which builds a fresh one each time.
    Aead aead(c, key);
    CounterNonce nonce;
    for (std::size_t len : lengths) {
      for (std::string aad : {std::string(), testing::Blob(13, 2)}) {
        SCOPED_TRACE("cipher " + std::to_string(static_cast<int>(c)) + " length " + std::to_string(len) + " aad " +
                     std::to_string(aad.size()));
        std::string plain = testing::Blob(len, len);
        std::string nonceText(reinterpret_cast<const char*>(nonce.bytes.data()), kNonceSize);
        // Seal writes through a bare pointer, so the buffer must already have room for the tag,
        // even when the plaintext is empty.
        std::string sealed(len + kTagSize, '\0');
        ASSERT_TRUE(aead.Seal(nonce.bytes, aad, plain, sealed.data()));
        EXPECT_EQ(sealed, OneShot(c, key, nonceText, aad, plain));

        std::string opened(len, '\0');
        ASSERT_TRUE(aead.Open(nonce.bytes, aad, sealed, opened.data()));
        EXPECT_EQ(opened, plain);

        // A flipped bit anywhere (first byte, the tail past the aligned bulk,
        // the tag) must fail to open.
        for (std::size_t at : {std::size_t{0}, len > 0 ? len - 1 : 0, len + kTagSize - 1}) {
          // A fresh copy for each position keeps the damage to a single bit. For length 16 the
          // positions are 0, 15 and 31; for length 0 they are 0, 0 and 15, all inside the tag.
          std::string bad = sealed;
          bad[at] ^= 0x01;
          EXPECT_FALSE(aead.Open(nonce.bytes, aad, bad, opened.data())) << "flipped byte " << at;
        }
        // Each length and aad pair gets its own nonce, 24 per cipher. The step comes after the
        // opens, which need the nonce used for sealing.
        nonce.Increment();
      }
    }
  }
}

TEST(Aead, Rfc8439WorkedExample) {
  std::string key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = Hex("070000004041424344454647");
  std::string aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  std::string expected = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  Aead aead(Cipher::kChacha20Poly1305, key);
  // Seal takes a span of fixed size, which a std::string cannot convert to, so the nonce is copied
  // into an array.
  std::array<unsigned char, kNonceSize> n{};
  std::memcpy(n.data(), nonce.data(), kNonceSize);
  std::string sealed(plain.size() + kTagSize, '\0');
  ASSERT_TRUE(aead.Seal(n, aad, plain, sealed.data()));
  EXPECT_EQ(sealed, expected);
}

// OpenSSL's HKDF (extract and expand, or expand only) as the reference.
std::string ReferenceHkdf(const char* digest, std::string_view key, std::string_view salt, std::string_view info,
                          std::size_t n, bool expandOnly) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // In expand-only mode the key is used directly as the pseudorandom key and the salt plays no
  // part, which is why the ExpandLabel check can pass an empty one.
  int mode = expandOnly ? EVP_KDF_HKDF_MODE_EXPAND_ONLY : EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  auto p = [](std::string_view s) { return const_cast<char*>(s.data()); };
  // The entries hold pointers, not copies, so mode and the caller's strings must live until the
  // derive call. A length of 0 for the digest name means it is measured as a C string, and the end
  // entry terminates the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, p(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, p(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, p(info), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? out : std::string();
}

TEST(KeyDerivation, HmacAndHkdfMatchOpenSsl) {
  // SHA-256 works on 64-byte blocks: HMAC pads a key of up to 64 bytes with zeros and hashes a
  // longer one first. Lengths 64 and 65 sit on either side of that switch.
  for (std::size_t keyLen : {std::size_t{0}, std::size_t{16}, std::size_t{32}, std::size_t{64}, std::size_t{65},
                             std::size_t{200}}) {
    SCOPED_TRACE("key of " + std::to_string(keyLen));
    std::string key = testing::Blob(keyLen, 3), data = testing::Blob(100 + keyLen, 4);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &macLen);
    EXPECT_EQ(HmacSha256(key, data), std::string(reinterpret_cast<char*>(mac), macLen));
  }
  // Salts empty, shorter and longer than a block; outputs that end inside,
  // on and past a hash-sized block.
  for (std::size_t saltLen : {std::size_t{0}, std::size_t{16}, std::size_t{32}, std::size_t{100}}) {
    // SHA-1 yields 20 bytes per expand round, so 16 cuts the first block short, 20 fills it, 32
    // ends inside the second, and 41 needs a third round for one byte.
    for (std::size_t n : {std::size_t{16}, std::size_t{20}, std::size_t{32}, std::size_t{41}}) {
      SCOPED_TRACE("salt " + std::to_string(saltLen) + " output " + std::to_string(n));
      std::string key = testing::Blob(32, 5), salt = testing::Blob(saltLen, 6);
      EXPECT_EQ(HkdfSha1(key, salt, "ss-subkey", n), ReferenceHkdf("SHA1", key, salt, "ss-subkey", n, false));
    }
  }
  for (Hash h : {Hash::kSha256, Hash::kSha384}) {
    std::string secret = testing::Blob(HashSize(h), 7);
    // The encoded label written out by hand: output length 16 in two bytes, label length 9, "tls13
    // key", then a zero length for the empty context. That makes 2 + 1 + 9 + 1 = 13 bytes, and the
    // explicit count is needed because the text begins with a zero byte.
    std::string info("\x00\x10\x09tls13 key\x00", 13);
    EXPECT_EQ(ExpandLabel(h, secret, "key", 16),
              ReferenceHkdf(h == Hash::kSha384 ? "SHA384" : "SHA256", secret, "", info, 16, true));
  }
}

}  // namespace
}  // namespace qorv::core::crypto
