// The Windows Filtering Platform rule set as data: the ordered list of
// filters that one transaction adds for a `Rules`. Only the calls that add
// them (windows/) touch the platform, so the whole list is checked here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "killswitch/address.h"
#include "killswitch/firewall.h"

namespace qorv::killswitch::wfp {

enum class Layer : std::uint8_t { kOutboundV4, kInboundV4, kOutboundV6, kInboundV6 };
enum class Field : std::uint8_t {
  kRemoteAddress,
  kLocalAddress,
  kProtocol,
  kLocalPort,  // also the ICMP type
  kRemotePort,  // also the ICMP code
  kLocalInterface,
  kAppId,
  kUserId,
  kFlags,
};

// The platform's GUIDs, in registry form ("{C38D57D1-...}").
std::string_view LayerGuid(Layer l);
std::string_view FieldGuid(Field f);

enum class Match : std::uint32_t { kEqual = 0, kFlagsAllSet = 6 };
enum class ValueType : std::uint32_t {
  kUint8 = 1,
  kUint16 = 2,
  kUint32 = 3,
  kUint64 = 4,
  kByteArray16 = 11,
  kByteBlob = 12,  // the application ID, filled in by the platform layer
  kSecurityDescriptor = 14,  // the process user's, filled in by the platform layer
  kV4AddrMask = 256,
  kV6AddrMask = 257,
};
enum class Action : std::uint32_t { kBlock = 0x1001, kPermit = 0x1002 };

inline constexpr std::uint32_t kFlagClearActionRight = 8;
inline constexpr std::uint32_t kConditionFlagIsLoopback = 1;

struct Condition {
  Field field;
  Match match = Match::kEqual;
  ValueType type;
  std::uint64_t number = 0;  // the integer types; an IPv4 address or V4 address
  std::uint32_t mask = 0;    // kV4AddrMask
  Bytes16 bytes{};           // kByteArray16, kV6AddrMask
  std::uint8_t prefixLength = 0;  // kV6AddrMask
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Filter {
  std::string name;
  Layer layer;
  std::vector<Condition> conditions;
  Action action;
  std::uint8_t weight;
  std::uint32_t flags = 0;
  friend bool operator==(const Filter&, const Filter&) = default;
};

inline constexpr std::uint8_t kOwnWeight = 15;
inline constexpr std::uint8_t kDNSAllowWeight = 15;
inline constexpr std::uint8_t kDNSDenyWeight = 14;
inline constexpr std::uint8_t kLoopbackWeight = 13;
inline constexpr std::uint8_t kPermitWeight = 12;
inline constexpr std::uint8_t kBlockWeight = 0;
static_assert(kDNSDenyWeight < kDNSAllowWeight, "the allow weight must be greater than the deny weight");

// Every filter of `rules` in the order they are added. tunLuid is the tunnel
// adapter's LUID, 0 when it does not exist. DNS strings that are no address
// are skipped; IPv4-mapped IPv6 addresses count as IPv4.
std::vector<Filter> Filters(const Rules& rules, std::uint64_t tunLuid);

}  // namespace qorv::killswitch::wfp
