// The QUIC sniffer reads datagrams from any program on the machine. Random
// bytes rarely get past the packet's authentication, so half of the runs
// seal the input as the plaintext of a client Initial first: that way the
// frame reader and the ClientHello reader behind the decryption are fuzzed
// too. Whatever comes in, nothing may be read outside the datagram.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/inbounds/sniff.h"

namespace {

void Expand(const unsigned char* secret, const char* label, unsigned char* out, std::size_t n) {
  unsigned char info[64];
  std::size_t len = std::strlen(label), i = 0;
  info[i++] = 0;
  info[i++] = static_cast<unsigned char>(n);
  info[i++] = static_cast<unsigned char>(6 + len);
  std::memcpy(info + i, "tls13 ", 6);
  i += 6;
  std::memcpy(info + i, label, len);
  i += len;
  info[i++] = 0;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
  EVP_PKEY_CTX_set_hkdf_mode(c, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set1_hkdf_key(c, secret, 32);
  EVP_PKEY_CTX_add1_hkdf_info(c, info, static_cast<int>(i));
  EVP_PKEY_derive(c, out, &n);
  EVP_PKEY_CTX_free(c);
}

struct Keys {
  unsigned char key[16], iv[12], hp[16];
  Keys() {
    static const unsigned char salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    static const unsigned char dcid[] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char initial[32], client[32];
    std::size_t n = 32;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
    EVP_PKEY_CTX_set_hkdf_mode(c, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY);
    EVP_PKEY_CTX_set1_hkdf_key(c, dcid, sizeof dcid);
    EVP_PKEY_CTX_set1_hkdf_salt(c, salt, sizeof salt);
    EVP_PKEY_derive(c, initial, &n);
    EVP_PKEY_CTX_free(c);
    Expand(initial, "client in", client, 32);
    Expand(client, "quic key", key, 16);
    Expand(client, "quic iv", iv, 12);
    Expand(client, "quic hp", hp, 16);
  }
};

// A client Initial (packet number 0, 4 bytes) carrying `plain`.
std::string Seal(const std::uint8_t* plain, std::size_t n) {
  static const Keys k;
  std::string h("\xc3\x00\x00\x00\x01\x08\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00", 16);
  const std::size_t length = 4 + n + 16;
  h.push_back(static_cast<char>(0x40 | ((length >> 8) & 0x3f)));
  h.push_back(static_cast<char>(length));
  const std::size_t pnAt = h.size();
  h.append(4, '\0');
  std::string out = h;
  out.resize(h.size() + n + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key, k.iv);  // packet number 0: the nonce is the IV
  EVP_EncryptUpdate(c, nullptr, &len, o, static_cast<int>(h.size()));
  if (n > 0) EVP_EncryptUpdate(c, o + h.size(), &len, plain, static_cast<int>(n));
  EVP_EncryptFinal_ex(c, o + h.size() + n, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + h.size() + n);
  EVP_CIPHER_CTX_free(c);
  if (pnAt + 4 + 16 <= out.size()) {
    unsigned char mask[16];
    c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp, nullptr);
    EVP_EncryptUpdate(c, mask, &len, o + pnAt + 4, 16);
    EVP_CIPHER_CTX_free(c);
    o[0] ^= mask[0] & 0x0f;
    for (int i = 0; i < 4; ++i) o[pnAt + i] ^= mask[1 + i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16000) return 0;
  std::string datagram;
  if (data[0] & 1) datagram = Seal(data + 1, size - 1);
  else datagram.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string name = qorv::core::SniffQuic(datagram);
  // A name that comes out must be one the router may see.
  for (char ch : name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_') ||
        std::isupper(static_cast<unsigned char>(ch)))
      __builtin_trap();
  return 0;
}
