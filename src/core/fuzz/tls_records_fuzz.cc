// The record reader opens what a TLS 1.3 server sends after the handshake.
// Random bytes never pass authentication, so half of the runs seal the input
// first, split at its first bytes into records of chosen types and padding:
// that way the content-type, alert and handshake-message handling behind the
// decryption is fuzzed too. Nothing may be read or written outside the
// buffers, and the output may never exceed what the records carried.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/transport/tls_records.h"

namespace {

using qorv::core::Tls13Suite;
using qorv::core::TlsRecordReader;
namespace crypto = qorv::core::crypto;

const std::string kSecret(32, '\x33');

std::string Seal(crypto::Aead& aead, const unsigned char* iv, std::uint64_t seq, unsigned char type,
                 std::string_view content, std::size_t padding) {
  std::string inner(content);
  inner.push_back(static_cast<char>(type));
  inner.append(padding, '\0');
  std::string header = {23, 3, 3, static_cast<char>((inner.size() + 16) >> 8),
                        static_cast<char>((inner.size() + 16) & 0xff)};
  std::array<unsigned char, 12> nonce;
  std::memcpy(nonce.data(), iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
  std::string out(inner.size() + 16, '\0');
  aead.Seal(nonce, header, inner, out.data());
  return header + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string wire;
  std::size_t carried = size;
  if (data[0] & 1) {
    static const std::string key = crypto::ExpandLabel(crypto::Hash::kSha256, kSecret, "key", 16);
    static const std::string iv = crypto::ExpandLabel(crypto::Hash::kSha256, kSecret, "iv", 12);
    crypto::Aead aead(crypto::Cipher::kAes128Gcm, key);
    std::uint64_t seq = 0;
    std::size_t off = 1;
    // Each record: a type byte, a length byte, then that much content.
    while (off + 2 <= size && seq < 64) {
      unsigned char type = data[off] % 4 == 0 ? 23 : data[off] % 4 == 1 ? 22 : data[off] % 4 == 2 ? 21 : data[off];
      std::size_t len = std::min<std::size_t>(data[off + 1], size - off - 2);
      wire += Seal(aead, reinterpret_cast<const unsigned char*>(iv.data()), seq++, type,
                   std::string_view(reinterpret_cast<const char*>(data + off + 2), len), data[off] >> 5);
      off += 2 + len;
    }
  } else {
    wire.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  TlsRecordReader r(Tls13Suite::kAes128GcmSha256, kSecret);
  std::vector<char> out(1 + data[1] % 64);
  std::size_t at = 0, total = 0;
  for (int i = 0; i < 100000; ++i) {
    std::size_t used = 0;
    std::error_code ec;
    std::size_t n = r.Read(std::string_view(wire).substr(at), used, out, ec);
    if (n > out.size() || used > wire.size() - at) std::abort();
    at += used;
    total += n;
    if (ec || r.Closed() || (n == 0 && used == 0)) break;
  }
  if (total > carried) std::abort();
  return 0;
}
