#include "core/crypto/aead.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/hmac.h>

#include <cstring>

namespace qorv::core::crypto {
namespace {

const EVP_CIPHER* EvpOf(Cipher c) {
  switch (c) {
    case Cipher::kAes128Gcm: return EVP_aes_128_gcm();
    case Cipher::kAes256Gcm: return EVP_aes_256_gcm();
    case Cipher::kChacha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's vector Poly1305 takes its slow path for the whole call when the
// length is not a multiple of 128 bytes: a 16383-byte shadowsocks chunk costs
// twice the MAC time of a 16384-byte one. Handing over the aligned bulk first
// and the tail after keeps the fast path; the result is the same.
bool Update(EVP_CIPHER_CTX* ctx, bool chacha, unsigned char* out, const unsigned char* in, std::size_t len) {
  constexpr std::size_t kPolyStride = 128;
  std::size_t bulk = chacha && len > kPolyStride ? len / kPolyStride * kPolyStride : len;
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(bulk)) != 1) return false;
  return bulk == len || EVP_CipherUpdate(ctx, out + n, &m, in + bulk, static_cast<int>(len - bulk)) == 1;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::size_t KeySize(Cipher c) { return c == Cipher::kAes128Gcm ? 16 : 32; }

Aead::Aead(Cipher c, std::string_view key) : cipher_(c), enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(Ctx(enc_), EvpOf(c), nullptr, U(key), nullptr);
  EVP_DecryptInit_ex(Ctx(dec_), EvpOf(c), nullptr, U(key), nullptr);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(Ctx(enc_));
  EVP_CIPHER_CTX_free(Ctx(dec_));
}

bool Aead::Seal(std::span<const unsigned char, kNonceSize> nonce, std::string_view aad, std::string_view plain,
                char* out) {
  auto* ctx = Ctx(enc_);
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) return false;
  if (!Update(ctx, cipher_ == Cipher::kChacha20Poly1305, o, U(plain), plain.size())) return false;
  if (EVP_EncryptFinal_ex(ctx, o + plain.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plain.size()) == 1;
}

bool Aead::Open(std::span<const unsigned char, kNonceSize> nonce, std::string_view aad, std::string_view sealed,
                char* out) {
  if (sealed.size() < kTagSize) return false;
  auto* ctx = Ctx(dec_);
  std::size_t len = sealed.size() - kTagSize;
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) return false;
  if (!Update(ctx, cipher_ == Cipher::kChacha20Poly1305, o, U(sealed), len)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, o + len, &n) == 1;
}

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha224(std::string_view data) { return Digest(EVP_sha224(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t n) {
  std::string out(n, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = n;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, U(salt), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, U(key), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, U(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

std::size_t HashSize(Hash h) { return h == Hash::kSha384 ? 48 : 32; }

std::string ExpandLabel(Hash h, std::string_view secret, std::string_view label, std::size_t n) {
  constexpr std::string_view prefix = "tls13 ";
  if (n > 0xffff || prefix.size() + label.size() > 255) return {};
  std::string info;
  info.push_back(static_cast<char>(n >> 8));
  info.push_back(static_cast<char>(n));
  info.push_back(static_cast<char>(prefix.size() + label.size()));
  info.append(prefix);
  info.append(label);
  info.push_back(0);  // empty context
  std::string out(n, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = n;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, h == Hash::kSha384 ? EVP_sha384() : EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, U(secret), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, U(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == n;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

std::string PasswordKey(std::string_view password, std::size_t n) {
  std::string key, prev;
  while (key.size() < n) {
    prev = Md5(prev + std::string(password));
    key += prev;
  }
  key.resize(n);
  return key;
}

std::string Aes128EncryptBlock(std::string_view key, std::string_view block) {
  std::string out(32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, U(key), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, U(block), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t h = 2166136261u;
  for (unsigned char b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

Result<std::string> ParseUuid(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32 || text.size() != 36) return Fail("invalid_config", "not a UUID");
  std::string out;
  for (std::size_t i = 0; i < 32; i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid_config", "not a UUID");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qorv::core::crypto
