// What opening one sealed record costs with the session AEAD, for each
// cipher at the record sizes servers send: 16 bytes (the fixed cost per
// record), 2049 (a 2 KiB TLS 1.3 record with its type byte), 16383 (a full
// shadowsocks chunk) and 16385 (a full TLS record). Prints ns per record and
// CPU seconds per GB of payload.
//
// Figures on a machine whose other CPUs are busy come out higher: a sibling
// hardware thread under load slows this one. Run it on an idle machine to
// compare builds.
//
// Usage: core_bench_aead [megabytes per case=512]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto/aead.h"

int main(int argc, char** argv) {
  using namespace qorv::core::crypto;
  const std::size_t budget = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) << 20;
  struct Named {
    Cipher cipher;
    const char* name;
  };
  const Named ciphers[] = {{Cipher::kAes128Gcm, "aes-128-gcm"},
                           {Cipher::kAes256Gcm, "aes-256-gcm"},
                           {Cipher::kChacha20Poly1305, "chacha20-poly1305"}};
  std::printf("%-18s %8s %12s %10s\n", "cipher", "bytes", "ns/record", "CPU-s/GB");
  for (const auto& c : ciphers) {
    Aead aead(c.cipher, std::string(KeySize(c.cipher), '\x42'));
    for (std::size_t len : {std::size_t{16}, std::size_t{2049}, std::size_t{16383}, std::size_t{16385}}) {
      std::string plain(len, '\x17');
      std::vector<char> sealed(len + kTagSize), opened(len);
      CounterNonce nonce;
      if (!aead.Seal(nonce.bytes, "hdr", plain, sealed.data())) return 1;
      std::size_t records = std::max<std::size_t>(budget / len, 1000);
      if (len < 64) records = std::min<std::size_t>(records, 2'000'000);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < records; ++i)
        if (!aead.Open(nonce.bytes, "hdr", std::string_view(sealed.data(), sealed.size()), opened.data())) return 1;
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%-18s %8zu %12.0f %10.3f\n", c.name, len, s * 1e9 / static_cast<double>(records),
                  s / (static_cast<double>(records * len) / (1 << 30)));
    }
  }
  return 0;
}
