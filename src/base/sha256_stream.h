// SHA-256 over data that arrives in pieces (a download hashed as it is
// written), so nothing needs the whole input in memory. Backends beside
// Sha256 in crypto_openssl.cc and crypto_cng.cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace qorv {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view piece);
  // The digest of everything given; the stream is spent afterwards.
  Sha256Digest Finish();
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qorv
