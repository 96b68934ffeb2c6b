#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/crypto.h"

namespace qorv {

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random_failed", "the random source failed");
  }
  return out;
}

}  // namespace qorv
