/*
 * Holds what the crypto backends share, built on their Sha256, Finish and RandomBytes: hex text,
 * UUIDs and a comparison that runs on after a difference.
 */
#include "base/crypto.h"
#include "base/sha256_stream.h"

namespace qorv {

std::string HexLower(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte of 0x80 or more shifts down to an index of 8 to 15, not a negative
  // one.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Stream::FinishHex() {
  const Sha256Digest d = Finish();
  return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Sha256Hex(std::string_view bytes) {
  const Sha256Digest d = Sha256(bytes);
  return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> NewUuidV4() {
  auto r = RandomBytes(16);
  if (!r) return Fail(r.error());
  std::string b = std::move(*r);
  // Sets the version and variant bits and keeps the other random ones: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = HexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal lengths decide the result at once, yet the shorter length is still compared in full.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qorv
