/*
 * Brings textual addresses to one form per family and matches them against fixed tables of private
 * ranges. An IPv4-mapped input leaves the parser with v6 false, so the range test checks it
 * against the IPv4 table.
 */
#include "killswitch/address.h"

#include <algorithm>

#include "coreconf/internal.h"

namespace qorv::killswitch {

std::optional<Address> ParseAddress(std::string_view text) {
  auto ip = coreconf::internal::ParseIp(text);
  if (!ip || !ip->zone.empty()) return std::nullopt;
  Address a;
  const auto& b = ip->bytes;
  const bool mapped = ip->v6 && std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (!ip->v6 || mapped) {
    const std::size_t o = ip->v6 ? 12 : 0;
    a.v4 = std::uint32_t{b[o]} << 24 | std::uint32_t{b[o + 1]} << 16 | std::uint32_t{b[o + 2]} << 8 | b[o + 3];
    return a;
  }
  a.v6 = true;
  a.v6bytes = b;
  return a;
}

const std::vector<V4Range>& PrivateV4() {
  // Each address must have no bits outside its mask, or the masked comparison in InPrivateRange
  // could never match.
  static const std::vector<V4Range> ranges = {
      {0x0A000000, 0xFF000000},  // 10.0.0.0/8
      {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
      {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
      {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
      {0xE0000000, 0xF0000000},  // 224.0.0.0/4
  };
  return ranges;
}

const std::vector<V6Range>& PrivateV6() {
  static const std::vector<V6Range> ranges = {
      {{0xFE, 0x80}, 10},  // fe80::/10
      {{0xFC, 0x00}, 7},   // fc00::/7
      {{0xFF, 0x00}, 8},   // ff00::/8
  };
  return ranges;
}

bool InPrivateRange(const Address& a) {
  if (!a.v6) {
    for (const V4Range& r : PrivateV4()) {
      if ((a.v4 & r.mask) == r.address) return true;
    }
    return false;
  }
  for (const V6Range& r : PrivateV6()) {
    bool in = true;
    for (std::size_t bit = 0; bit < r.length && in; ++bit) {
      // Bits count from the top of each byte: bit 9 is 0x40 of byte 1. A length of 7 leaves the
      // eighth bit unchecked, so fd00:: matches fc00::/7.
      const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
      in = (a.v6bytes[bit / 8] & m) == (r.prefix[bit / 8] & m);
    }
    if (in) return true;
  }
  return false;
}

}  // namespace qorv::killswitch
