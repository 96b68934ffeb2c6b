/*
 * Turns a rule set and the tunnel adapter's LUID into a list of packet filters, as plain data and
 * without calling the platform. Filters passes one Builder through the helpers, each of which
 * appends its group, so the order of the calls is the order of the list. The program's own permits
 * come first, then the DNS group, and the list ends there unless everything is to be blocked.
 * Otherwise permits for loopback, tunnel, address configuration and local network follow, and a
 * block without conditions closes it. Which filter wins where several match is decided by the
 * weights, not by the position in the list.
 */
#include "killswitch/wfp_filters.h"

#include <array>

namespace qorv::killswitch::wfp {
namespace {

// The four-name arrays given to AddAll follow this order: IPv4 out, IPv4 in, IPv6 out, IPv6 in.
// Reordering it would put names on the wrong layers.
constexpr std::array<Layer, 4> kAllLayers = {Layer::kOutboundV4, Layer::kInboundV4, Layer::kOutboundV6,
                                             Layer::kInboundV6};

// In these makers the value type tells which member carries the value: number for integers, number
// with mask for an IPv4 range, bytes with prefixLength for an IPv6 range. A type that does not fit
// its member would leave the real value unread.
Condition U8(Field f, std::uint8_t v) { return {.field = f, .type = ValueType::kUint8, .number = v}; }
Condition U16(Field f, std::uint16_t v) { return {.field = f, .type = ValueType::kUint16, .number = v}; }
Condition V4(Field f, std::uint32_t v) { return {.field = f, .type = ValueType::kUint32, .number = v}; }
Condition V6(Field f, const Bytes16& b) { return {.field = f, .type = ValueType::kByteArray16, .bytes = b}; }
Condition V4Mask(Field f, const V4Range& r) {
  return {.field = f, .type = ValueType::kV4AddrMask, .number = r.address, .mask = r.mask};
}
Condition V6Mask(Field f, const V6Range& r) {
  return {.field = f, .type = ValueType::kV6AddrMask, .bytes = r.prefix, .prefixLength = r.length};
}

// The bytes not listed are zero, which gives fe80::/10.
const V6Range kLinkLocal{{0xFE, 0x80}, 10};
constexpr Bytes16 kDhcpAgents{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};   // ff02::1:2
constexpr Bytes16 kDhcpServers{0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};  // ff05::1:3
constexpr Bytes16 kAllRouters{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};   // ff02::2

// IP protocol numbers, as the protocol condition compares them.
constexpr std::uint8_t kUdp = 17, kTcp = 6, kIcmp6 = 58;

bool IsV4(Layer l) { return l == Layer::kOutboundV4 || l == Layer::kInboundV4; }

class Builder {
 public:
  // Takes its strings and vectors by value and moves them in, so a caller can pass the same
  // condition list to several filters.
  void Add(std::string name, Layer layer, std::vector<Condition> conditions, Action action, std::uint8_t weight,
           std::uint32_t flags = 0) {
    out_.push_back(Filter{std::move(name), layer, std::move(conditions), action, weight, flags});
  }
  // One filter on each of the four layers, named by `names` in layer order.
  void AddAll(const std::array<const char*, 4>& names, const std::vector<Condition>& v4,
              const std::vector<Condition>& v6, Action action, std::uint8_t weight, std::uint32_t flags = 0) {
    // Name and layer share the index, and the layer picks the condition list: index 2 is outbound
    // IPv6 and gets v6. Conditions that suit both families are simply passed twice.
    for (std::size_t i = 0; i < kAllLayers.size(); ++i) {
      Add(names[i], kAllLayers[i], IsV4(kAllLayers[i]) ? v4 : v6, action, weight, flags);
    }
  }
  // Empties the builder, so it is the last call on each path through Filters.
  std::vector<Filter> Take() { return std::move(out_); }

 private:
  std::vector<Filter> out_;
};

// The two conditions are on different fields, so both must hold: the right program run by the
// right user. Their values stay empty here. Weight 15 places the permit above the DNS block at 14,
// which lets the program resolve names while port 53 is closed to others.
void OwnProgram(Builder& b) {
  const std::vector<Condition> own = {{.field = Field::kAppId, .type = ValueType::kByteBlob},
                                      {.field = Field::kUserId, .type = ValueType::kSecurityDescriptor}};
  b.AddAll({"Permit unrestricted outbound traffic for Qorv VPN (IPv4)",
            "Permit unrestricted inbound traffic for Qorv VPN (IPv4)",
            "Permit unrestricted outbound traffic for Qorv VPN (IPv6)",
            "Permit unrestricted inbound traffic for Qorv VPN (IPv6)"},
           own, own, Action::kPermit, kOwnWeight, kFlagClearActionRight);
}

void BlockDNS(Builder& b, const Rules& rules, std::uint64_t tunLuid) {
  // The platform joins conditions on the same field with OR and those on different fields with
  // AND. This reads as remote port 53 and (UDP or TCP).
  const std::vector<Condition> base = {U16(Field::kRemotePort, 53), U8(Field::kProtocol, kUdp),
                                       U8(Field::kProtocol, kTcp)};
  b.AddAll({"Block DNS outbound (IPv4)", "Block DNS inbound (IPv4)", "Block DNS outbound (IPv6)",
            "Block DNS inbound (IPv6)"},
           base, base, Action::kBlock, kDNSDenyWeight);
  // The allowed servers are reached only through the tunnel: the same
  // address on the physical adapter (a LAN resolver, a hijacking router)
  // stays blocked. Without a tunnel adapter nothing is allowed.
  if (tunLuid == 0) return;
  // Both lists start as the three base conditions. Several servers of one family become several
  // remote-address conditions, which again are alternatives.
  std::vector<Condition> v4 = base, v6 = base;
  for (const std::string& text : rules.DNS) {
    auto a = ParseAddress(text);
    if (!a) continue;
    if (a->v6) {
      v6.push_back(V6(Field::kRemoteAddress, a->v6bytes));
    } else {
      v4.push_back(V4(Field::kRemoteAddress, a->v4));
    }
  }
  const Condition tun{.field = Field::kLocalInterface, .type = ValueType::kUint64, .number = tunLuid};
  if (v4.size() > base.size()) {
    v4.push_back(tun);
    b.Add("Allow DNS outbound (IPv4)", Layer::kOutboundV4, v4, Action::kPermit, kDNSAllowWeight);
    b.Add("Allow DNS inbound (IPv4)", Layer::kInboundV4, v4, Action::kPermit, kDNSAllowWeight);
  }
  if (v6.size() > base.size()) {
    v6.push_back(tun);
    b.Add("Allow DNS outbound (IPv6)", Layer::kOutboundV6, v6, Action::kPermit, kDNSAllowWeight);
    b.Add("Allow DNS inbound (IPv6)", Layer::kInboundV6, v6, Action::kPermit, kDNSAllowWeight);
  }
}

// Lets the machine obtain and keep an address while everything else is blocked. Clients use port
// 68 and servers 67 for IPv4, 546 and 547 for IPv6.
void Dhcp(Builder& b) {
  b.Add("Permit outbound DHCP request (IPv4)", Layer::kOutboundV4,
        {U8(Field::kProtocol, kUdp), U16(Field::kLocalPort, 68), U16(Field::kRemotePort, 67),
         V4(Field::kRemoteAddress, 0xFFFFFFFF)},
        Action::kPermit, kPermitWeight);
  // No remote address is set, because the server answers from an address of its own that is not
  // known beforehand.
  b.Add("Permit inbound DHCP response (IPv4)", Layer::kInboundV4,
        {U8(Field::kProtocol, kUdp), U16(Field::kLocalPort, 68), U16(Field::kRemotePort, 67)}, Action::kPermit,
        kPermitWeight);
  // The two multicast destinations are on one field and so are alternatives, while the link-local
  // source must hold in either case.
  b.Add("Permit outbound DHCP request (IPv6)", Layer::kOutboundV6,
        {U8(Field::kProtocol, kUdp), V6(Field::kRemoteAddress, kDhcpAgents), V6(Field::kRemoteAddress, kDhcpServers),
         U16(Field::kRemotePort, 547), V6Mask(Field::kLocalAddress, kLinkLocal), U16(Field::kLocalPort, 546)},
        Action::kPermit, kPermitWeight);
  b.Add("Permit inbound DHCP response (IPv6)", Layer::kInboundV6,
        {U8(Field::kProtocol, kUdp), V6Mask(Field::kRemoteAddress, kLinkLocal), U16(Field::kRemotePort, 547),
         V6Mask(Field::kLocalAddress, kLinkLocal), U16(Field::kLocalPort, 546)},
        Action::kPermit, kPermitWeight);
}

// IPv6 needs these ICMPv6 messages to find routers and to map neighbours to link addresses.
// Without them the catch-all block would cut IPv6 even where another permit applies.
void NeighbourDiscovery(Builder& b) {
  auto icmp = [](std::uint16_t type) {
    return std::vector<Condition>{U8(Field::kProtocol, kIcmp6), U16(Field::kLocalPort, type),
                                  U16(Field::kRemotePort, 0)};
  };
  // Works on its own copy of the list and returns it with one more condition.
  auto with = [](std::vector<Condition> c, Condition extra) {
    c.push_back(extra);
    return c;
  };
  const Condition fromLinkLocal = V6Mask(Field::kRemoteAddress, kLinkLocal);
  // Router solicitations go only to the all-routers group. Advertisements (134) and redirects
  // (137) are taken only from link-local senders, the source routers use for them.
  b.Add("Permit NDP type 133", Layer::kOutboundV6, with(icmp(133), V6(Field::kRemoteAddress, kAllRouters)),
        Action::kPermit, kPermitWeight);
  b.Add("Permit NDP type 134", Layer::kInboundV6, with(icmp(134), fromLinkLocal), Action::kPermit, kPermitWeight);
  // Neighbour solicitations and advertisements are permitted both ways, since the machine asks for
  // its neighbours and also answers them.
  b.Add("Permit NDP type 135", Layer::kOutboundV6, icmp(135), Action::kPermit, kPermitWeight);
  b.Add("Permit NDP type 135", Layer::kInboundV6, icmp(135), Action::kPermit, kPermitWeight);
  b.Add("Permit NDP type 136", Layer::kOutboundV6, icmp(136), Action::kPermit, kPermitWeight);
  b.Add("Permit NDP type 136", Layer::kInboundV6, icmp(136), Action::kPermit, kPermitWeight);
  b.Add("Permit NDP type 137", Layer::kInboundV6, with(icmp(137), fromLinkLocal), Action::kPermit, kPermitWeight);
}

}  // namespace

// These strings must match the platform's identifiers exactly. The empty string is reached only by
// a value outside the enum.
std::string_view LayerGuid(Layer l) {
  switch (l) {
    case Layer::kOutboundV4: return "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}";
    case Layer::kInboundV4: return "{E1CD9FE7-F4B5-4273-96C0-592E487B8650}";
    case Layer::kOutboundV6: return "{4A72393B-319F-44BC-84C3-BA54DCB3B6B4}";
    case Layer::kInboundV6: return "{A3B42C97-9F04-4672-B87E-CEE9C483257F}";
  }
  return "";
}

std::string_view FieldGuid(Field f) {
  switch (f) {
    case Field::kRemoteAddress: return "{B235AE9A-1D64-49B8-A44C-5FF3D9095045}";
    case Field::kLocalAddress: return "{D9EE00DE-C1EF-4617-BFE3-FFD8F5A08957}";
    case Field::kProtocol: return "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}";
    case Field::kLocalPort: return "{0C1BA1AF-5765-453F-AF22-A8F791AC775B}";
    case Field::kRemotePort: return "{C35A604D-D22B-4E1A-91B4-68F674EE674B}";
    case Field::kLocalInterface: return "{4CD62A49-59C3-4969-B7F3-BDA5D32890A4}";
    case Field::kAppId: return "{D78E1E87-8644-4EA5-9437-D809ECEFC971}";
    case Field::kUserId: return "{AF043A0A-B34D-4F86-979C-C90371AF6E66}";
    case Field::kFlags: return "{632CE23B-5167-435C-86D7-E903684AA80C}";
  }
  return "";
}

std::vector<Filter> Filters(const Rules& rules, std::uint64_t tunLuid) {
  Builder b;
  OwnProgram(b);
  if (rules.FiltersDNS()) BlockDNS(b, rules, tunLuid);
  // With DNS protection alone there is no catch-all block, so no other permits are needed and
  // traffic away from port 53 is left alone.
  if (!rules.BlockAll) return b.Take();
  const std::vector<Condition> loopback = {{.field = Field::kFlags,
                                            .match = Match::kFlagsAllSet,
                                            .type = ValueType::kUint32,
                                            .number = kConditionFlagIsLoopback}};
  b.AddAll({"Permit outbound on loopback (IPv4)", "Permit inbound on loopback (IPv4)",
            "Permit outbound on loopback (IPv6)", "Permit inbound on loopback (IPv6)"},
           loopback, loopback, Action::kPermit, kLoopbackWeight);
  // LUID 0 means no adapter, so no filter is made for it. The weight, 12, is below the DNS block,
  // so queries to other servers through the tunnel stay blocked.
  if (tunLuid != 0) {
    const std::vector<Condition> tun = {{.field = Field::kLocalInterface, .type = ValueType::kUint64, .number = tunLuid}};
    b.AddAll({"Permit outbound IPv4 traffic on TUN", "Permit inbound IPv4 traffic on TUN",
              "Permit outbound IPv6 traffic on TUN", "Permit inbound IPv6 traffic on TUN"},
             tun, tun, Action::kPermit, kPermitWeight);
  }
  Dhcp(b);
  NeighbourDiscovery(b);
  // The ranges on each family's list are alternatives. Neither list may be empty, as a permit
  // without conditions would match all traffic of its family. Being below the DNS block, this does
  // not reopen port 53 to a local resolver.
  if (rules.PermitLAN) {
    std::vector<Condition> v4, v6;
    for (const V4Range& r : PrivateV4()) v4.push_back(V4Mask(Field::kRemoteAddress, r));
    for (const V6Range& r : PrivateV6()) v6.push_back(V6Mask(Field::kRemoteAddress, r));
    b.AddAll({"Permit outbound to private networks (IPv4)", "Permit inbound from private networks (IPv4)",
              "Permit outbound to private networks (IPv6)", "Permit inbound from private networks (IPv6)"},
             v4, v6, Action::kPermit, kPermitWeight);
  }
  // No conditions means every packet on the layer matches. Weight 0 keeps this below each permit
  // above it.
  b.AddAll({"Block all outbound (IPv4)", "Block all inbound (IPv4)", "Block all outbound (IPv6)",
            "Block all inbound (IPv6)"},
           {}, {}, Action::kBlock, kBlockWeight);
  return b.Take();
}

}  // namespace qorv::killswitch::wfp
