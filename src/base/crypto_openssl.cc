#include <openssl/evp.h>
#include <openssl/rand.h>

#if defined(__linux__)
#include <sys/random.h>

#include <cerrno>
#endif

#include "base/crypto.h"
#include "base/sha256_stream.h"

namespace qorv {

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::Update(std::string_view piece) { EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()); }
Sha256Digest Sha256Stream::Finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  return d;
}

// Straight from the kernel's generator on Linux: one system call. OpenSSL's
// per-thread generator took about 40 µs a call here (fork and reseed checks,
// locks, an AES pass through its provider layer), and every new shadowsocks
// or vmess connection asks for a salt or key before its first byte goes out.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
#if defined(__linux__)
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(codes::kRandomFailed, "the random source failed");
    got += static_cast<std::size_t>(r);
  }
#else
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(codes::kRandomFailed, "the random source failed");
  }
#endif
  return out;
}

}  // namespace qorv
