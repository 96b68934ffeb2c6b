// Addresses as the rule sets need them: parsed DNS servers and the private
// ranges of the local-network permit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qorv::killswitch {

using Bytes16 = std::array<std::uint8_t, 16>;

struct Address {
  bool v6 = false;
  std::uint32_t v4 = 0;  // first octet most significant
  Bytes16 v6bytes{};     // network order
  friend bool operator==(const Address&, const Address&) = default;
};

// A numeric address; an IPv4-mapped IPv6 address is taken as the IPv4 one.
// Anything else (names, zones, garbage) gives nothing.
std::optional<Address> ParseAddress(std::string_view text);

struct V4Range {
  std::uint32_t address, mask;
};
struct V6Range {
  Bytes16 prefix;
  std::uint8_t length;
};

// The private networks let through while blocking with PermitLAN: private,
// link-local and multicast ranges.
const std::vector<V4Range>& PrivateV4();
const std::vector<V6Range>& PrivateV6();

bool InPrivateRange(const Address& a);

}  // namespace qorv::killswitch
