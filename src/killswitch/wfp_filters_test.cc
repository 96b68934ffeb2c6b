// The filtering platform's filter list checked as data: order, layers,
// weights, actions and conditions for the rule sets the Service asks for.
#include <gtest/gtest.h>

#include "killswitch/wfp_filters.h"

namespace qorv::killswitch::wfp {
namespace {

// Needs only to be nonzero, since 0 stands for a missing adapter. The list copies the value into
// its conditions unchanged.
constexpr std::uint64_t kLuid = 0x0006'0000'0000'0011;

// Looks for name and layer together, because "Permit NDP type 135" and 136 each appear on two
// layers. The pointer leads into fs, so fs must outlive it; callers assert that it is not null
// before reading.
const Filter* Named(const std::vector<Filter>& fs, std::string_view name, Layer layer) {
  for (const Filter& f : fs) {
    if (f.name == name && f.layer == layer) return &f;
  }
  return nullptr;
}

// Short aliases that keep each row of the table below on one line.
constexpr auto O4 = Layer::kOutboundV4, I4 = Layer::kInboundV4, O6 = Layer::kOutboundV6, I6 = Layer::kInboundV6;
constexpr auto P = Action::kPermit, B = Action::kBlock;

// Pins the complete list for the largest case with one IPv4 server, so a filter that is added,
// lost or moved shows up here. The IPv6 DNS block is expected without an IPv6 allow, as no IPv6
// server is named.
TEST(WfpFilters, FullBlockWithOneIPv4Server) {
  const auto fs = Filters(Rules{{"10.8.0.1"}, true, true, true}, kLuid);
  // The rows add up as 4 own, 4 DNS blocks, 2 DNS allows, 4 loopback, 4 tunnel, 4 DHCP, 7
  // neighbour discovery, 4 private networks and 4 final blocks, 37 in all.
  const std::vector<std::tuple<const char*, Layer, Action, int>> want = {
      {"Permit unrestricted outbound traffic for Qorv VPN (IPv4)", O4, P, 15},
      {"Permit unrestricted inbound traffic for Qorv VPN (IPv4)", I4, P, 15},
      {"Permit unrestricted outbound traffic for Qorv VPN (IPv6)", O6, P, 15},
      {"Permit unrestricted inbound traffic for Qorv VPN (IPv6)", I6, P, 15},
      {"Block DNS outbound (IPv4)", O4, B, 14},
      {"Block DNS inbound (IPv4)", I4, B, 14},
      {"Block DNS outbound (IPv6)", O6, B, 14},
      {"Block DNS inbound (IPv6)", I6, B, 14},
      {"Allow DNS outbound (IPv4)", O4, P, 15},
      {"Allow DNS inbound (IPv4)", I4, P, 15},
      {"Permit outbound on loopback (IPv4)", O4, P, 13},
      {"Permit inbound on loopback (IPv4)", I4, P, 13},
      {"Permit outbound on loopback (IPv6)", O6, P, 13},
      {"Permit inbound on loopback (IPv6)", I6, P, 13},
      {"Permit outbound IPv4 traffic on TUN", O4, P, 12},
      {"Permit inbound IPv4 traffic on TUN", I4, P, 12},
      {"Permit outbound IPv6 traffic on TUN", O6, P, 12},
      {"Permit inbound IPv6 traffic on TUN", I6, P, 12},
      {"Permit outbound DHCP request (IPv4)", O4, P, 12},
      {"Permit inbound DHCP response (IPv4)", I4, P, 12},
      {"Permit outbound DHCP request (IPv6)", O6, P, 12},
      {"Permit inbound DHCP response (IPv6)", I6, P, 12},
      {"Permit NDP type 133", O6, P, 12},
      {"Permit NDP type 134", I6, P, 12},
      {"Permit NDP type 135", O6, P, 12},
      {"Permit NDP type 135", I6, P, 12},
      {"Permit NDP type 136", O6, P, 12},
      {"Permit NDP type 136", I6, P, 12},
      {"Permit NDP type 137", I6, P, 12},
      {"Permit outbound to private networks (IPv4)", O4, P, 12},
      {"Permit inbound from private networks (IPv4)", I4, P, 12},
      {"Permit outbound to private networks (IPv6)", O6, P, 12},
      {"Permit inbound from private networks (IPv6)", I6, P, 12},
      {"Block all outbound (IPv4)", O4, B, 0},
      {"Block all inbound (IPv4)", I4, B, 0},
      {"Block all outbound (IPv6)", O6, B, 0},
      {"Block all inbound (IPv6)", I6, B, 0},
  };
  // An ASSERT rather than an EXPECT: the loop indexes fs by the table's length, so a shorter list
  // has to stop the test here.
  ASSERT_EQ(fs.size(), 37u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs[i].name, std::get<0>(want[i]));
    EXPECT_EQ(fs[i].layer, std::get<1>(want[i]));
    EXPECT_EQ(fs[i].action, std::get<2>(want[i]));
    EXPECT_EQ(fs[i].weight, std::get<3>(want[i]));
    // Only the own-program permit may not be overridden by a lower sublayer.
    EXPECT_EQ(fs[i].flags, i < 4 ? kFlagClearActionRight : 0u);
  }
  // Blocking everything has no conditions at all.
  EXPECT_TRUE(fs.back().conditions.empty());
}

// Checks what the filters match on, which the table above leaves out. Whole vectors are compared,
// so the order of the conditions counts too. One server is an IPv4-mapped address and the other
// IPv6, so both allow pairs exist.
TEST(WfpFilters, Conditions) {
  const auto fs = Filters(Rules{{"::ffff:10.0.0.1", "2606:4700::1111"}, true, true, true}, kLuid);
  const auto u8 = [](Field f, std::uint64_t v) { return Condition{.field = f, .type = ValueType::kUint8, .number = v}; };
  const auto u16 = [](Field f, std::uint64_t v) { return Condition{.field = f, .type = ValueType::kUint16, .number = v}; };
  // Expected both in the DNS allows and in the tunnel permits.
  const Condition tun{.field = Field::kLocalInterface, .type = ValueType::kUint64, .number = kLuid};
  const Condition linkLocal{.field = Field::kRemoteAddress, .type = ValueType::kV6AddrMask,
                            .bytes = {0xFE, 0x80}, .prefixLength = 10};

  const Filter* own = Named(fs, "Permit unrestricted inbound traffic for Qorv VPN (IPv6)", I6);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->conditions, (std::vector<Condition>{{.field = Field::kAppId, .type = ValueType::kByteBlob},
                                                     {.field = Field::kUserId, .type = ValueType::kSecurityDescriptor}}));

  // The mapped address is the IPv4 server; the allowed servers are reached
  // only through the tunnel adapter.
  const Filter* allow4 = Named(fs, "Allow DNS outbound (IPv4)", O4);
  ASSERT_TRUE(allow4);
  EXPECT_EQ(allow4->conditions,
            (std::vector<Condition>{u16(Field::kRemotePort, 53), u8(Field::kProtocol, 17), u8(Field::kProtocol, 6),
                                    {.field = Field::kRemoteAddress, .type = ValueType::kUint32, .number = 0x0A000001},
                                    tun}));
  const Filter* allow6 = Named(fs, "Allow DNS inbound (IPv6)", I6);
  ASSERT_TRUE(allow6);
  // Three base conditions, one server and the tunnel make five. A mapped address wrongly kept as
  // IPv6 would make it six. The ASSERT also guards the indexing below.
  ASSERT_EQ(allow6->conditions.size(), 5u);
  EXPECT_EQ(allow6->conditions[3].type, ValueType::kByteArray16);
  EXPECT_EQ(allow6->conditions[3].bytes, (Bytes16{0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}));
  EXPECT_EQ(allow6->conditions[4], tun);

  // The flag has to be tested with kFlagsAllSet; an equality match would fail as soon as the
  // packet carried another flag as well.
  const Filter* loop = Named(fs, "Permit outbound on loopback (IPv4)", O4);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->conditions, (std::vector<Condition>{{.field = Field::kFlags, .match = Match::kFlagsAllSet,
                                                       .type = ValueType::kUint32, .number = 1}}));
  // The tunnel is the only condition, so traffic on the adapter is permitted whatever its address
  // or protocol.
  const Filter* tunIn = Named(fs, "Permit inbound IPv6 traffic on TUN", I6);
  ASSERT_TRUE(tunIn);
  EXPECT_EQ(tunIn->conditions, std::vector<Condition>{tun});

  const Filter* dhcp4 = Named(fs, "Permit outbound DHCP request (IPv4)", O4);
  ASSERT_TRUE(dhcp4);
  EXPECT_EQ(dhcp4->conditions,
            (std::vector<Condition>{u8(Field::kProtocol, 17), u16(Field::kLocalPort, 68), u16(Field::kRemotePort, 67),
                                    {.field = Field::kRemoteAddress, .type = ValueType::kUint32, .number = 0xFFFFFFFF}}));
  // The two multicast addresses sit side by side on the same field and count as alternatives; the
  // other conditions must all hold.
  const Filter* dhcp6 = Named(fs, "Permit outbound DHCP request (IPv6)", O6);
  ASSERT_TRUE(dhcp6);
  EXPECT_EQ(dhcp6->conditions,
            (std::vector<Condition>{
                u8(Field::kProtocol, 17),
                {.field = Field::kRemoteAddress, .type = ValueType::kByteArray16,
                 .bytes = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
                {.field = Field::kRemoteAddress, .type = ValueType::kByteArray16,
                 .bytes = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}},
                u16(Field::kRemotePort, 547),
                {.field = Field::kLocalAddress, .type = ValueType::kV6AddrMask, .bytes = {0xFE, 0x80}, .prefixLength = 10},
                u16(Field::kLocalPort, 546)}));

  // For ICMPv6 the port fields carry type and code, hence 134 as the local port and 0 as the
  // remote one. The link-local sender is appended last.
  const Filter* ra = Named(fs, "Permit NDP type 134", I6);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->conditions, (std::vector<Condition>{u8(Field::kProtocol, 58), u16(Field::kLocalPort, 134),
                                                    u16(Field::kRemotePort, 0), linkLocal}));

  const Filter* lan4 = Named(fs, "Permit inbound from private networks (IPv4)", I4);
  ASSERT_TRUE(lan4);
  ASSERT_EQ(lan4->conditions.size(), 5u);
  EXPECT_EQ(lan4->conditions[1], (Condition{.field = Field::kRemoteAddress, .type = ValueType::kV4AddrMask,
                                            .number = 0xAC100000, .mask = 0xFFF00000}));
  // Entry 1 of the three ranges is fc00::/7. A length of 7 leaves the last bit of the first byte
  // free, so addresses beginning with fd match as well.
  const Filter* lan6 = Named(fs, "Permit outbound to private networks (IPv6)", O6);
  ASSERT_TRUE(lan6);
  ASSERT_EQ(lan6->conditions.size(), 3u);
  EXPECT_EQ(lan6->conditions[1].bytes[0], 0xFC);
  EXPECT_EQ(lan6->conditions[1].prefixLength, 7);
}

// Checks the groups that Filters leaves out, by the size of the list and by names that must not
// occur.
TEST(WfpFilters, SmallerRuleSets) {
  struct Case {
    const char* name;
    Rules rules;
    std::uint64_t luid;
    std::size_t count;
    std::vector<std::string> absent;
  };
  // The counts follow from the groups. DNS protection alone gives 4 own + 4 blocks + 2 allows =
  // 10, or 8 when no server is usable or no adapter exists. Blocking without an adapter gives 4 +
  // 4 + 4 loopback + 4 DHCP + 7 discovery + 4 private + 4 final = 31. Dropping the DNS group
  // leaves 27. The last row also reaches 27, by another way: it has the four tunnel permits but
  // neither DNS nor private networks.
  const std::vector<Case> cases = {
      {"nothing but the own program", Rules{}, kLuid, 4, {"Block DNS outbound (IPv4)", "Block all outbound (IPv4)"}},
      {"DNS protection only", Rules{{"1.1.1.1"}, false, false, true}, kLuid, 10, {"Block all outbound (IPv4)"}},
      {"only IPv4 servers: DNS over IPv6 stays blocked", Rules{{"1.1.1.1"}, false, false, true}, kLuid, 10,
       {"Allow DNS outbound (IPv6)", "Allow DNS inbound (IPv6)"}},
      // Blocking without a tunnel: port 53 closed for everyone but us, the
      // LAN open otherwise.
      {"connecting with DNS protection", Rules{{}, true, true, true}, 0, 31,
       {"Allow DNS outbound (IPv4)", "Permit outbound IPv4 traffic on TUN"}},
      {"connecting without DNS protection", Rules{{}, true, true, false}, 0, 27, {"Block DNS outbound (IPv4)"}},
      {"no tunnel adapter: nothing allowed on port 53", Rules{{"1.1.1.1"}, false, false, true}, 0, 8,
       {"Allow DNS outbound (IPv4)"}},
      {"unparsable servers are dropped", Rules{{"dns.example", ""}, false, false, true}, kLuid, 8,
       {"Allow DNS outbound (IPv4)", "Allow DNS outbound (IPv6)"}},
      {"block without LAN", Rules{{}, true, false, false}, kLuid, 27, {"Permit outbound to private networks (IPv4)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fs = Filters(c.rules, c.luid);
    EXPECT_EQ(fs.size(), c.count);
    for (const std::string& name : c.absent) {
      // Compares names without the layer, so an absent name may not turn up anywhere in the list.
      for (const Filter& f : fs) EXPECT_NE(f.name, name);
    }
  }
}

}  // namespace
}  // namespace qorv::killswitch::wfp
