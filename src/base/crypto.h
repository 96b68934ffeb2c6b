// The small crypto seam of the portable core: hashing, random bytes, UUIDs.
// Backends: OpenSSL (crypto_openssl.cc) and Windows CNG (crypto_cng.cc).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view bytes);
// Lower-case hex of the digest.
std::string Sha256Hex(std::string_view bytes);
std::string HexLower(std::string_view bytes);

// Fills n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
Result<std::string> NewUuidV4();

// Compares without an early exit, so timing does not tell where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qorv
