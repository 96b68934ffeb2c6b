#include "core/crypto/aead.h"

// HkdfSha1 uses OpenSSL's low-level SHA-1, deprecated in OpenSSL 3 but kept
// there; see it for why.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace qorv::core::crypto {
namespace {

// OpenSSL 3 looks an algorithm up by name every time it is named through
// EVP_sha1() and friends or a KDF context; a new connection's key setup did
// that a dozen times (HKDF alone cost about 0.1 ms a call, cold). Fetched
// once, the look-ups are gone. They live as long as the process.
struct Algorithms {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha224 = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER* aes128ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
};

const Algorithms& Algo() {
  static const Algorithms a;
  return a;
}

const EVP_CIPHER* EvpOf(Cipher c) {
  switch (c) {
    case Cipher::kAes128Gcm: return Algo().aes128gcm;
    case Cipher::kAes256Gcm: return Algo().aes256gcm;
    case Cipher::kChacha20Poly1305: return Algo().chacha;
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

Aead::Aead(Cipher c, std::string_view key) : cipher_(c) {
  std::memcpy(key_.data(), key.data(), std::min(key.size(), key_.size()));
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(Ctx(enc_));
  EVP_CIPHER_CTX_free(Ctx(dec_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

void* Aead::Context(bool seal) {
  void*& slot = seal ? enc_ : dec_;
  if (slot) return slot;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, EvpOf(cipher_), nullptr, key_.data(), nullptr, seal ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  slot = ctx;
  return slot;
}

bool Aead::Seal(std::span<const unsigned char, kNonceSize> nonce, std::string_view aad, std::string_view plain,
                char* out) {
  auto* ctx = Ctx(Context(true));
  if (!ctx) return false;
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
  auto* ctx = Ctx(Context(false));
  if (!ctx) return false;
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

std::string Md5(std::string_view data) { return Digest(Algo().md5, data); }
std::string Sha1(std::string_view data) { return Digest(Algo().sha1, data); }
std::string Sha224(std::string_view data) { return Digest(Algo().sha224, data); }
std::string Sha256(std::string_view data) { return Digest(Algo().sha256, data); }

namespace {

// One digest context for both passes, fed in pieces: a key's padded blocks
// and the message are never joined into new strings, and the context is not
// built and freed per pass (each costs more than hashing these few bytes).
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  constexpr std::size_t kMaxBlock = 128;
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  const auto size = static_cast<unsigned int>(EVP_MD_get_size(md));
  if (block > kMaxBlock || size > EVP_MAX_MD_SIZE) return {};
  std::string longKey = key.size() > block ? Digest(md, key) : std::string();
  if (!longKey.empty()) key = longKey;
  unsigned char pad[kMaxBlock];
  unsigned char inner[EVP_MAX_MD_SIZE];
  std::string mac(size, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto pass = [&](unsigned char x, const void* msg, std::size_t len, unsigned char* out) {
    for (std::size_t i = 0; i < block; ++i) pad[i] = static_cast<unsigned char>((i < key.size() ? key[i] : 0) ^ x);
    unsigned int n = 0;
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
           EVP_DigestUpdate(ctx, msg, len) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == size;
  };
  bool ok = ctx && pass(0x36, data.data(), data.size(), inner) &&
            pass(0x5c, inner, size, reinterpret_cast<unsigned char*>(mac.data()));
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(longKey.data(), longKey.size());
  if (!ok) {
    OPENSSL_cleanse(mac.data(), mac.size());
    return {};
  }
  return mac;
}

// HKDF-Expand: T(i) = HMAC(prk, T(i-1) | info | i), with `mac(parts, out)`
// writing the HMAC under the PRK of the parts joined (hashLen bytes).
template <class Mac>
std::string ExpandWith(std::size_t hashLen, std::string_view info, std::size_t n, Mac mac) {
  if (n > 255 * hashLen) return {};
  std::string out;
  out.reserve(n + hashLen);  // T(i-1) is read from `out`, which never moves
  std::string_view prev;
  for (unsigned char i = 1; out.size() < n; ++i) {
    const char counter = static_cast<char>(i);
    const std::size_t at = out.size();
    out.resize(at + hashLen);
    if (!mac({prev, info, std::string_view(&counter, 1)}, reinterpret_cast<unsigned char*>(out.data() + at))) {
      OPENSSL_cleanse(out.data(), out.size());
      return {};
    }
    prev = std::string_view(out).substr(at, hashLen);
  }
  OPENSSL_cleanse(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

std::string Expand(const EVP_MD* md, std::string_view prk, std::string_view info, std::size_t n) {
  const auto hashLen = static_cast<std::size_t>(EVP_MD_get_size(md));
  return ExpandWith(hashLen, info, n, [&](std::initializer_list<std::string_view> parts, unsigned char* out) {
    std::string msg;
    for (auto part : parts) msg.append(part);
    std::string t = Hmac(md, prk, msg);
    bool ok = t.size() == hashLen;
    if (ok) std::memcpy(out, t.data(), hashLen);
    OPENSSL_cleanse(t.data(), t.size());
    return ok;
  });
}

// HMAC-SHA-1 with the padded key's two blocks hashed once and the states
// copied per message.
class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key) {
    unsigned char k[SHA_CBLOCK] = {};
    if (key.size() > SHA_CBLOCK)
      SHA1(U(key), key.size(), k);
    else
      std::memcpy(k, key.data(), key.size());
    unsigned char pad[SHA_CBLOCK];
    for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, SHA_CBLOCK);
    for (std::size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, SHA_CBLOCK);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // The MAC of the parts joined, into out (SHA_DIGEST_LENGTH bytes).
  void Mac(std::initializer_list<std::string_view> parts, unsigned char* out) const {
    SHA_CTX c = inner_;
    for (auto part : parts) SHA1_Update(&c, part.data(), part.size());
    unsigned char inner[SHA_DIGEST_LENGTH];
    SHA1_Final(inner, &c);
    c = outer_;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&c, sizeof c);
  }

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(Algo().sha256, key, data); }

// Every shadowsocks connection derives two sub-keys here, one before its
// first bytes to the server and one before the first bytes back. Through EVP
// each of the six hash passes built and freed a provider context, and the
// derivation was the largest single cost of a new connection in the core
// (about 40% of its instructions). Plain SHA-1 states on the stack do the
// same work without an allocation.
std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t n) {
  unsigned char prk[SHA_DIGEST_LENGTH];
  HmacSha1(salt).Mac({key}, prk);
  HmacSha1 expand(std::string_view(reinterpret_cast<const char*>(prk), sizeof prk));
  OPENSSL_cleanse(prk, sizeof prk);
  return ExpandWith(SHA_DIGEST_LENGTH, info, n, [&](std::initializer_list<std::string_view> parts, unsigned char* out) {
    expand.Mac(parts, out);
    return true;
  });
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
  return Expand(h == Hash::kSha384 ? Algo().sha384 : Algo().sha256, secret, info, n);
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
  if (key.size() != 16 || block.size() != 16) return {};
  std::string out(32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, Algo().aes128ecb, nullptr, U(key), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, U(block), 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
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
  if (hex.size() != 32 || text.size() != 36) return Fail(codes::kInvalidConfig, "not a UUID");
  std::string out;
  for (std::size_t i = 0; i < 32; i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(codes::kInvalidConfig, "not a UUID");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qorv::core::crypto
