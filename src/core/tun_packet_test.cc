// The packet path's pure parts: parsing hostile packets, rewriting with
// checksums the kernel accepts, building UDP replies that fit the MTU, and
// the flow table that a SYN flood must not exhaust for good.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tun/nat.h"
#include "core/tun/packet.h"
#include "core/tun/reassembly.h"
#include "core/tun/tun.h"

namespace qorv::core::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The texts are literals that must be valid addresses, since make_address throws on anything it
// cannot read.
IpAddr Ip(const char* text) { return IpAddr::FromAsio(asio::ip::make_address(text)); }

// The start value for a transport checksum: both addresses as big-endian 16-bit words, plus the
// protocol number and the segment length. The sum is returned unfolded and goes to Checksum as its
// second argument, which folds it together with the segment.
std::uint32_t PseudoSum(const Bytes& b, int version, std::uint8_t proto, std::size_t l4len) {
  std::uint32_t acc = 0;
  // Source and destination lie next to each other in both versions, so one run covers them: bytes
  // 12 to 19 in IPv4, bytes 8 to 39 in IPv6.
  std::size_t at = version == 4 ? 12 : 8, n = version == 4 ? 8 : 32;
  for (std::size_t i = 0; i < n; i += 2) acc += static_cast<std::uint32_t>(b[at + i] << 8 | b[at + i + 1]);
  return acc + proto + static_cast<std::uint32_t>(l4len);
}

// A TCP or UDP packet with correct checksums, built independently of the
// code under test so that a checksum slip on either side shows.
Bytes Make(const Endpoint& src, const Endpoint& dst, std::uint8_t proto, const std::string& payload,
           std::uint8_t flags = kTcpSyn) {
  // The source alone decides the version, so dst must be of the same family or its address bytes
  // would be copied at the wrong length.
  const bool v6 = src.ip.v6;
  const std::size_t ip = v6 ? 40 : 20, l4h = proto == kProtoTcp ? 20 : 8, l4len = l4h + payload.size();
  Bytes b(ip + l4len, 0);
  if (v6) {
    b[0] = 0x60;
    b[4] = static_cast<std::uint8_t>(l4len >> 8);
    // The cast keeps the low byte, and the shift above gives the high one, so lengths and ports go
    // out in network order. For IPv6 this length leaves out the 40-byte fixed header; the IPv4
    // branch stores the whole packet size.
    b[5] = static_cast<std::uint8_t>(l4len);
    b[6] = proto;
    b[7] = 64;
    std::memcpy(&b[8], src.ip.b.data(), 16);
    std::memcpy(&b[24], dst.ip.b.data(), 16);
  } else {
    b[0] = 0x45;
    b[2] = static_cast<std::uint8_t>(b.size() >> 8);
    b[3] = static_cast<std::uint8_t>(b.size());
    b[8] = 64;
    b[9] = proto;
    std::memcpy(&b[12], src.ip.b.data(), 4);
    std::memcpy(&b[16], dst.ip.b.data(), 4);
    // Bytes 10 and 11 are still zero from the vector's fill here, as the header sum requires. The
    // header must be complete by this point, because a later change to it would make the sum
    // stale.
    std::uint16_t s = Checksum({b.data(), 20});
    b[10] = static_cast<std::uint8_t>(s >> 8);
    b[11] = static_cast<std::uint8_t>(s);
  }
  std::uint8_t* l4 = &b[ip];
  l4[0] = static_cast<std::uint8_t>(src.port >> 8);
  l4[1] = static_cast<std::uint8_t>(src.port);
  l4[2] = static_cast<std::uint8_t>(dst.port >> 8);
  l4[3] = static_cast<std::uint8_t>(dst.port);
  if (proto == kProtoTcp) {
    l4[4] = 0x12;  // some sequence number
    // The data offset sits in the high four bits and counts 32-bit words: 5 words are the 20
    // header bytes without options.
    l4[12] = 5 << 4;
    l4[13] = flags;
    l4[14] = 0xff;
  } else {
    l4[4] = static_cast<std::uint8_t>(l4len >> 8);
    l4[5] = static_cast<std::uint8_t>(l4len);
  }
  std::memcpy(l4 + l4h, payload.data(), payload.size());
  // This has to come after the payload copy and while the checksum field is zero, because the sum
  // covers the whole segment. The pseudo-header is read back from the addresses already written
  // into b.
  std::uint16_t s = Checksum({l4, l4len}, PseudoSum(b, v6 ? 6 : 4, proto, l4len));
  // The checksum field is at byte 16 of a TCP header and byte 6 of a UDP header.
  std::size_t at = proto == kProtoTcp ? 16 : 6;
  l4[at] = static_cast<std::uint8_t>(s >> 8);
  l4[at + 1] = static_cast<std::uint8_t>(s);
  return b;
}

// True when the IPv4 header and the transport checksum verify.
bool ChecksumsHold(const Bytes& b) {
  // Summing data together with its own stored checksum gives zero when the two agree, so neither
  // field has to be cleared or compared. A packet that Parse refuses counts as a failure.
  Packet p;
  if (Parse(b, p) != ParseStatus::kOk) return false;
  // Only IPv4 has a header checksum. The header runs from byte 0 to p.l4, which takes in options
  // when there are any.
  if (p.version == 4 && Checksum({b.data(), p.l4}) != 0) return false;
  // The length comes from p.end and not from the buffer size, so padding behind the packet does
  // not enter the sum.
  std::size_t l4len = p.end - p.l4;
  return Checksum({b.data() + p.l4, l4len}, PseudoSum(b, p.version, p.proto, l4len)) == 0;
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    const char* name;
    Endpoint from, to, newFrom, newTo;
    std::uint8_t proto;
  };
  const Case cases[] = {
      {"v4 tcp to listener", {Ip("172.19.0.1"), 51000}, {Ip("10.88.0.1"), 443}, {Ip("172.19.0.2"), 10007},
       {Ip("172.19.0.1"), 38211}, kProtoTcp},
      {"v4 udp", {Ip("172.19.0.1"), 5353}, {Ip("8.8.4.4"), 53}, {Ip("255.255.255.254"), 1}, {Ip("0.0.0.1"), 65535},
       kProtoUdp},
      {"v6 tcp", {Ip("fdfe:dcba:9876::1"), 40000}, {Ip("2001:db8::ffff"), 80}, {Ip("fdfe:dcba:9876::2"), 65535},
       {Ip("fdfe:dcba:9876::1"), 1}, kProtoTcp},
      {"v6 udp", {Ip("fdfe:dcba:9876::1"), 1}, {Ip("2001:db8::1"), 443}, {Ip("ffff::ffff"), 0xffff},
       {Ip("::1"), 2}, kProtoUdp},
  };
  for (const auto& c : cases) {
    // The three payloads cover an empty segment, an odd length whose last byte has no partner in
    // its 16-bit word, and a long run of 0xff that makes the sum carry often.
    for (const std::string& payload : {std::string(), std::string("odd"), std::string(1400, '\xff')}) {
      Bytes b = Make(c.from, c.to, c.proto, payload);
      // Checked before the rewrite, so that a failure further down points at Rewrite and not at
      // Make.
      ASSERT_TRUE(ChecksumsHold(b)) << c.name << ": the fixture itself";
      Packet p;
      ASSERT_EQ(Parse(b, p), ParseStatus::kOk) << c.name;
      EXPECT_EQ(p.Source(), c.from) << c.name;
      EXPECT_EQ(p.Dest(), c.to) << c.name;
      EXPECT_EQ(p.PayloadSize(), payload.size()) << c.name;
      // Rewrite changes b in place and uses the offsets that Parse left in p. The result is then
      // parsed afresh into q, so the checks read the bytes and not the old view.
      Rewrite(b, p, c.newFrom, c.newTo);
      EXPECT_TRUE(ChecksumsHold(b)) << c.name << " payload " << payload.size();
      Packet q;
      ASSERT_EQ(Parse(b, q), ParseStatus::kOk);
      EXPECT_EQ(q.Source(), c.newFrom) << c.name;
      EXPECT_EQ(q.Dest(), c.newTo) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + q.payload), q.PayloadSize()), payload);
    }
  }
}

// With checksum offload the kernel hands over packets whose transport
// checksum holds only the pseudo-header's sum; whoever finishes it sums the
// segment over that. A rewrite must leave a field that finishes right.
TEST(TunPacket, RewriteOfUnfinishedChecksumsFinishesRight) {
  struct Case {
    const char* name;
    Endpoint from, to, newFrom, newTo;
    std::uint8_t proto;
  };
  const Case cases[] = {
      {"v4 tcp", {Ip("172.19.0.1"), 51000}, {Ip("10.88.0.1"), 443}, {Ip("172.19.0.2"), 10007},
       {Ip("172.19.0.1"), 38211}, kProtoTcp},
      {"v6 tcp", {Ip("fdfe:dcba:9876::1"), 40000}, {Ip("2001:db8::ffff"), 80}, {Ip("fdfe:dcba:9876::2"), 65535},
       {Ip("fdfe:dcba:9876::1"), 1}, kProtoTcp},
      {"v4 udp", {Ip("255.255.255.254"), 1}, {Ip("0.0.0.1"), 65535}, {Ip("172.19.0.1"), 5353},
       {Ip("8.8.4.4"), 53}, kProtoUdp},
  };
  for (const auto& c : cases) {
    // 60000 bytes is far above a usual MTU, as segments under offload can be, yet with its headers
    // it still fits the 16-bit IP length. One byte gives the odd length.
    for (std::size_t size : {0u, 1u, 1400u, 60000u}) {
      Bytes b = Make(c.from, c.to, c.proto, std::string(size, '\x5a'));
      Packet p;
      ASSERT_EQ(Parse(b, p), ParseStatus::kOk) << c.name;
      const std::size_t sumAt = p.l4 + (c.proto == kProtoTcp ? 16 : 6);
      // The unfinished form: the pseudo-header's folded sum, not complemented.
      std::uint16_t pseudo = static_cast<std::uint16_t>(~Checksum({}, PseudoSum(b, p.version, p.proto, p.end - p.l4)));
      // Checksum returns the complement of the folded sum, and the ~ above undoes that, which
      // leaves the plain sum in the field.
      b[sumAt] = static_cast<std::uint8_t>(pseudo >> 8);
      b[sumAt + 1] = static_cast<std::uint8_t>(pseudo);
      // The last argument says that the field is unfinished. It holds a sum and not its
      // complement, so an address change moves it the opposite way from a finished checksum. A
      // port change must not touch it at all, because the ports are summed later with the segment.
      Rewrite(b, p, c.newFrom, c.newTo, true);
      // This plays the part of whoever finishes the packet. No pseudo-header sum is passed, since
      // the field inside the segment already carries it; passing it again would count it twice.
      std::uint16_t done = Checksum({b.data() + p.l4, p.end - p.l4});
      b[sumAt] = static_cast<std::uint8_t>(done >> 8);
      b[sumAt + 1] = static_cast<std::uint8_t>(done);
      EXPECT_TRUE(ChecksumsHold(b)) << c.name << " " << size;
      Packet q;
      ASSERT_EQ(Parse(b, q), ParseStatus::kOk);
      EXPECT_EQ(q.Source(), c.newFrom) << c.name;
      EXPECT_EQ(q.Dest(), c.newTo) << c.name;
    }
  }
}

TEST(TunPacket, UdpWithoutChecksumStaysWithout) {
  Bytes b = Make({Ip("10.0.0.1"), 1000}, {Ip("10.0.0.2"), 2000}, kProtoUdp, "x");
  // Byte 26 is the 20-byte IP header plus 6, the UDP checksum field.
  b[26] = b[27] = 0;  // IPv4 UDP may omit its checksum
  Packet p;
  ASSERT_EQ(Parse(b, p), ParseStatus::kOk);
  Rewrite(b, p, {Ip("10.9.9.9"), 7}, {Ip("10.0.0.1"), 1000});
  // Zero in this field means that no checksum was sent. Adjusting it for the new addresses would
  // produce a nonzero value that the receiver checks and finds wrong.
  EXPECT_EQ(b[26], 0);
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(Checksum({b.data(), 20}), 0) << "IPv4 header checksum";
}

// Each case damages one field of a good packet and names the status expected for it. The checksums
// are left stale by these edits, and the expected status is still the one for the damaged
// structure.
TEST(TunPacket, MalformedPacketsAreRefusedNotRead) {
  const Endpoint a{Ip("10.0.0.1"), 1}, z{Ip("10.0.0.2"), 2};
  const Endpoint a6{Ip("fd00::1"), 1}, z6{Ip("fd00::2"), 2};
  Bytes tcp = Make(a, z, kProtoTcp, "data");
  Bytes udp = Make(a, z, kProtoUdp, "data");
  Bytes tcp6 = Make(a6, z6, kProtoTcp, "data");
  // This helper and cut take their packet by value, so each case starts from the same undamaged
  // base.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // An IPv6 packet whose first extension header is a fragment header.
  Bytes frag6 = with(tcp6, 6, 44);
  // An IPv6 hop-by-hop header that claims more bytes than the packet has.
  Bytes hop6 = with(with(tcp6, 6, 0), 41, 200);
  struct Case {
    const char* name;
    Bytes b;
    ParseStatus want;
  };
  // The offsets count from the packet's start. Byte 32 is the TCP data offset (20 + 12) and byte
  // 25 the low byte of the UDP length (20 + 5). An IHL of 15 claims 60 header bytes where the
  // packet has 44; a data offset of 15 claims 60 where the segment has 24. The udp packet's true
  // length is 12, so 7 and 200 miss it on either side.
  const Case cases[] = {
      {"empty", {}, ParseStatus::kTooShort},
      {"version 5", with(tcp, 0, 0x55), ParseStatus::kBadVersion},
      {"v4 shorter than 20", cut(tcp, 19), ParseStatus::kTooShort},
      {"v4 IHL below 5", with(tcp, 0, 0x44), ParseStatus::kBadHeader},
      {"v4 IHL past the packet", with(tcp, 0, 0x4f), ParseStatus::kBadHeader},
      {"v4 total length past the buffer", cut(tcp, tcp.size() - 1), ParseStatus::kBadHeader},
      {"v4 more-fragments", with(tcp, 6, 0x20), ParseStatus::kFragment},
      {"v4 later fragment", with(tcp, 7, 0x01), ParseStatus::kFragment},
      {"tcp data offset below 5", with(tcp, 32, 0x40), ParseStatus::kBadHeader},
      {"tcp data offset past the packet", with(tcp, 32, 0xf0), ParseStatus::kBadHeader},
      {"udp length below 8", with(udp, 25, 7), ParseStatus::kBadHeader},
      {"udp length past the packet", with(udp, 25, 200), ParseStatus::kBadHeader},
      {"v6 shorter than 40", cut(tcp6, 39), ParseStatus::kTooShort},
      {"v6 payload length past the buffer", cut(tcp6, tcp6.size() - 1), ParseStatus::kBadHeader},
      {"v6 fragment header", frag6, ParseStatus::kFragment},
      {"v6 extension header too long", hop6, ParseStatus::kBadHeader},
      {"unknown transport", with(tcp, 9, 132), ParseStatus::kUnsupported},
  };
  for (const auto& c : cases) {
    Packet p;
    EXPECT_EQ(Parse(c.b, p), c.want) << c.name;
  }
  // Bytes past the IP length (padding) are not part of the packet.
  Bytes padded = udp;
  // The IP length field is left alone, so the ten added bytes belong to the buffer but not to the
  // packet.
  padded.resize(udp.size() + 10, 0xee);
  Packet p;
  ASSERT_EQ(Parse(padded, p), ParseStatus::kOk);
  EXPECT_EQ(p.end, udp.size());
}

TEST(TunPacket, UdpRepliesFitTheMtu) {
  const Endpoint from{Ip("10.88.0.1"), 53}, to{Ip("172.19.0.1"), 40000};
  // One packet at exactly the MTU, one byte more needs a second fragment.
  for (std::size_t mtu : {576u, 1420u, 1500u}) {
    // 28 is the IPv4 header's 20 bytes plus the UDP header's 8, so the packet comes out at exactly
    // the MTU.
    std::string exact(mtu - 28, 'e');
    auto one = BuildUdp(from, to, exact, mtu);
    ASSERT_EQ(one.size(), 1u) << mtu;
    EXPECT_EQ(one[0].size(), mtu);
    Bytes b(one[0].begin(), one[0].end());
    EXPECT_TRUE(ChecksumsHold(b));
    EXPECT_EQ(BuildUdp(from, to, exact + "!", mtu).size(), 2u) << mtu;
  }
  // Fragments: each fits, offsets in 8-byte units, MF on all but the last,
  // and the pieces put together are the datagram with a valid checksum.
  std::string big(5000, '\0');
  // The byte pattern repeats only after 256 bytes, so pieces that are swapped or shifted show up
  // in the final comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto frags = BuildUdp(from, to, big, 1420);
  // 5000 bytes and the UDP header make 5008. An MTU of 1420 leaves 1400 per piece after the IP
  // header, which is a multiple of 8, so the pieces are 1400, 1400, 1400 and 808.
  ASSERT_EQ(frags.size(), 4u);
  std::string whole;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(frags[i].data());
    EXPECT_LE(frags[i].size(), 1420u);
    EXPECT_EQ(Checksum({h, 20}), 0);
    std::uint16_t fo = static_cast<std::uint16_t>(h[6] << 8 | h[7]);
    // The bytes gathered so far are the offset that the next piece must carry, so this rules out
    // gaps, overlaps and a wrong order. The second piece, for instance, stores 175, and 175 * 8 =
    // 1400.
    EXPECT_EQ((fo & 0x1fff) * 8u, whole.size()) << i;
    EXPECT_EQ((fo & 0x2000) != 0, i + 1 < frags.size()) << i;
    EXPECT_EQ(frags[i].substr(4, 2), frags[0].substr(4, 2)) << "one datagram id";
    // Only the IP header is dropped. The first piece therefore brings the UDP header along, and
    // whole ends up 8 bytes longer than the payload.
    whole += frags[i].substr(20);
  }
  ASSERT_EQ(whole.size(), 8 + big.size());
  // The datagram is rebuilt under the first fragment's header: new total length, no fragment bits,
  // new header checksum. The UDP checksum is kept as sent, so it holds only if it was computed
  // over the whole datagram before the cut.
  Bytes re(20, 0);
  std::memcpy(re.data(), frags[0].data(), 20);
  re.insert(re.end(), whole.begin(), whole.end());
  re[2] = static_cast<std::uint8_t>(re.size() >> 8);
  re[3] = static_cast<std::uint8_t>(re.size());
  re[6] = re[7] = 0;
  // The old checksum must be cleared first, or it would be part of the new sum.
  re[10] = re[11] = 0;
  std::uint16_t s = Checksum({re.data(), 20});
  re[10] = static_cast<std::uint8_t>(s >> 8);
  re[11] = static_cast<std::uint8_t>(s);
  EXPECT_TRUE(ChecksumsHold(re));
  EXPECT_EQ(whole.substr(8), big);

  // IPv6: one packet up to the MTU, fragments with a fragment header past it,
  // each fitting and together the datagram with a valid checksum.
  const Endpoint from6{Ip("2001:db8::1"), 53}, to6{Ip("fdfe:dcba:9876::1"), 40000};
  // 48 is the 40-byte IPv6 header plus 8 for UDP. A packet that fits carries no fragment header.
  auto one6 = BuildUdp(from6, to6, std::string(1420 - 48, 'x'), 1420);
  ASSERT_EQ(one6.size(), 1u);
  EXPECT_EQ(one6[0].size(), 1420u);
  auto frags6 = BuildUdp(from6, to6, big, 1420);
  // The IPv6 header and the fragment header leave 1372 bytes, and the 8-byte grid lowers that to
  // 1368. 5008 bytes need four such pieces.
  ASSERT_EQ(frags6.size(), 4u);
  std::string whole6;
  for (std::size_t i = 0; i < frags6.size(); ++i) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(frags6[i].data());
    EXPECT_LE(frags6[i].size(), 1420u);
    // An ASSERT, because the reads from byte 40 on make sense only when a fragment header is
    // there.
    ASSERT_EQ(h[6], 44) << "a fragment header follows";
    EXPECT_EQ(h[40], kProtoUdp);
    std::uint16_t fo = static_cast<std::uint16_t>(h[42] << 8 | h[43]);
    // IPv6 keeps the offset in the upper 13 bits, so with the low three bits masked off the field
    // already is the offset in bytes; there is no multiplication as in IPv4. The lowest bit is the
    // more-fragments flag.
    EXPECT_EQ(fo & 0xfff8u, whole6.size()) << i;
    EXPECT_EQ((fo & 1) != 0, i + 1 < frags6.size()) << i;
    EXPECT_EQ(frags6[i].substr(44, 4), frags6[0].substr(44, 4)) << "one datagram id";
    // The payload length counts the 8-byte fragment header too, but not the fixed header.
    EXPECT_EQ(static_cast<std::size_t>(h[4] << 8 | h[5]), frags6[i].size() - 40);
    whole6 += frags6[i].substr(48);
  }
  // Taking out the fragment headers means that the fixed header must name UDP again and carry the
  // joined length. IPv6 has no header checksum to redo.
  Bytes re6(frags6[0].begin(), frags6[0].begin() + 40);
  re6[6] = kProtoUdp;
  re6[4] = static_cast<std::uint8_t>(whole6.size() >> 8);
  re6[5] = static_cast<std::uint8_t>(whole6.size());
  re6.insert(re6.end(), whole6.begin(), whole6.end());
  EXPECT_TRUE(ChecksumsHold(re6));
  EXPECT_EQ(whole6.substr(8), big);
  // The same datagram built again must get another id, or a receiver could mix the pieces of two
  // sends.
  EXPECT_NE(BuildUdp(from6, to6, big, 1420)[0].substr(44, 4), frags6[0].substr(44, 4)) << "ids differ per datagram";
  // The UDP length field has 16 bits, so 70008 bytes cannot be expressed. The builder reports this
  // with an empty list.
  EXPECT_TRUE(BuildUdp(from, to, std::string(70000, 'x'), 1500).empty()) << "beyond a UDP length";
}

// The NAT gives each client and target pair a port of its own range and finds the pair again from
// that port. The time is an argument of the calls, so the tests move the clock by hand and never
// sleep.
TEST(TunNat, FlowsMapBothWaysAndOnlySynOpensOne) {
  // Both ends belong to the range, which makes ten ports here.
  TcpNat nat(20000, 20009);
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  const Endpoint c{Ip("172.19.0.1"), 40000}, t{Ip("10.88.0.1"), 80}, t2{Ip("10.88.0.1"), 81};
  EXPECT_FALSE(nat.FromClient(c, t, kTcpAck, t0)) << "no flow from a stray ACK";
  EXPECT_FALSE(nat.FromClient(c, t, kTcpSyn | kTcpAck, t0));
  auto p = nat.FromClient(c, t, kTcpSyn, t0);
  ASSERT_TRUE(p);
  EXPECT_EQ(nat.FromClient(c, t, kTcpSyn, t0), p) << "a retransmitted SYN keeps its port";
  // Same client address and port, other target port: the target is part of the key, so this is a
  // flow of its own.
  auto p2 = nat.FromClient(c, t2, kTcpSyn, t0);
  ASSERT_TRUE(p2);
  EXPECT_NE(*p, *p2);
  auto back = nat.FromListener(*p, kTcpSyn | kTcpAck, t0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client, c);
  EXPECT_EQ(back->target, t);
  EXPECT_FALSE(nat.FromListener(19999, kTcpAck, t0)) << "outside the range";
  // This port is inside the range, unlike the one above. With two flows open, the check relies on
  // neither having been given the last port.
  EXPECT_FALSE(nat.FromListener(20009, kTcpAck, t0)) << "a port no flow holds";
  EXPECT_EQ(nat.Lookup(*p2)->target, t2);
  // The refused ACKs and the repeated SYN have added no entry.
  EXPECT_EQ(nat.Size(), 2u);
}

TEST(TunNat, HalfOpenFloodCannotHoldTheTableForLong) {
  NatTimeouts to;
  // The table gets the same limits that the test reads below, so the checks follow if the default
  // half-open time changes.
  TcpNat nat(30000, 30015, to);
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  const Endpoint target{Ip("10.88.0.1"), 443};
  // 16 SYNs that never finish their handshake fill the table.
  for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(nat.FromClient({Ip("172.19.0.1"), static_cast<std::uint16_t>(1000 + i)}, target, kTcpSyn, t0));
  // One established flow among them would be kept; make it so.
  const Endpoint keeper{Ip("172.19.0.1"), 1000};
  // The client's ACK ends the half-open state of the flow that the loop opened with source port
  // 1000. From here on it is under another time limit than the other 15.
  ASSERT_TRUE(nat.FromClient(keeper, target, kTcpAck, t0));
  const Endpoint late{Ip("172.19.0.1"), 2000};
  // Exactly at the limit the flows still hold their ports. One second later, below, they give them
  // up.
  EXPECT_FALSE(nat.FromClient(late, target, kTcpSyn, t0 + to.halfOpen)) << "still within the half-open time";
  auto later = t0 + to.halfOpen + std::chrono::seconds(1);
  // All 16 ports were taken, so this can succeed only by reclaiming the port of an expired flow.
  auto p = nat.FromClient(late, target, kTcpSyn, later);
  ASSERT_TRUE(p) << "expired half-open flows give their ports back";
  EXPECT_TRUE(nat.FromClient(keeper, target, kTcpAck, later)) << "the open flow survived the flood";
  // An ACK cannot open a flow, so a refusal here proves that the old entry no longer counts.
  EXPECT_FALSE(nat.FromClient({Ip("172.19.0.1"), 1001}, target, kTcpAck, later)) << "an expired flow is gone";
}

TEST(TunNat, ClosedFlowsAgeOutAndAReusedTupleStartsOver) {
  // Two ports are just enough: one for the flow that is reset and one for its successor.
  TcpNat nat(40000, 40001);
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  const Endpoint c{Ip("172.19.0.1"), 5555}, t{Ip("10.88.0.1"), 80};
  auto p = nat.FromClient(c, t, kTcpSyn, t0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(nat.FromClient(c, t, kTcpAck, t0));
  // The reset comes from the listener's side and is looked up by port; it ends the flow for both
  // directions.
  ASSERT_TRUE(nat.FromListener(*p, kTcpRst, t0));
  // The same 4-tuple opened again gets a fresh slot: the listener must not
  // see the new SYN on a connection it already reset.
  auto again = nat.FromClient(c, t, kTcpSyn, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(again);
  // Had the SYN been taken for a retransmission, it would have kept its port, as it does for a
  // flow that is still alive.
  EXPECT_NE(*again, *p);
  EXPECT_FALSE(nat.Lookup(*p)) << "the reset flow's slot is free";
  // Open flows outlive a long idle time only up to the limit.
  ASSERT_TRUE(nat.FromClient(c, t, kTcpAck, t0 + std::chrono::seconds(1)));
  // The flow has been idle for just under nine minutes and is still known. The next packet comes
  // eleven minutes after this one and finds it gone.
  EXPECT_TRUE(nat.FromClient(c, t, kTcpAck, t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(nat.FromClient(c, t, kTcpAck, t0 + std::chrono::minutes(20)));
}

// IPv6 pieces of a whole packet, cut as a sender's stack would: the fixed
// header, a fragment header, and `chunk` bytes of the rest per piece.
std::vector<Bytes> Fragment6(const Bytes& whole, std::size_t chunk, std::uint32_t id) {
  std::vector<Bytes> out;
  const std::size_t rest = whole.size() - 40;
  for (std::size_t off = 0; off < rest; off += chunk) {
    std::size_t len = std::min(chunk, rest - off);
    Bytes b(whole.begin(), whole.begin() + 40);
    b[4] = static_cast<std::uint8_t>((8 + len) >> 8);
    b[5] = static_cast<std::uint8_t>(8 + len);
    b[6] = 44;
    // The lowest bit is set on every piece but the last. With 4008 bytes and a chunk of 1448 the
    // offsets are 0, 1448 and 2896, and only the last piece, 1112 bytes long, has the bit clear.
    std::uint16_t fo = static_cast<std::uint16_t>(off | (off + len < rest ? 1 : 0));
    // The fragment header takes over the original next-header value, while the fixed header now
    // says 44. Reassembly needs it to restore the packet.
    Bytes fh = {whole[6], 0, static_cast<std::uint8_t>(fo >> 8), static_cast<std::uint8_t>(fo),
                static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    b.insert(b.end(), fh.begin(), fh.end());
    b.insert(b.end(), whole.begin() + 40 + static_cast<std::ptrdiff_t>(off),
             whole.begin() + 40 + static_cast<std::ptrdiff_t>(off + len));
    out.push_back(std::move(b));
  }
  return out;
}

// The IPv4 pieces come from BuildUdp, so these tests also depend on its fragments being right. A
// payload that fits the MTU gives a single unfragmented packet.
std::vector<Bytes> Fragment4(const Endpoint& from, const Endpoint& to, const std::string& payload, std::size_t mtu) {
  std::vector<Bytes> out;
  for (const auto& f : BuildUdp(from, to, payload, mtu)) out.emplace_back(f.begin(), f.end());
  return out;
}

// A packet that cannot be parsed gives a marker text, so the comparison in the test fails with
// something readable.
std::string PayloadOf(const Bytes& b) {
  Packet p;
  if (Parse(b, p) != ParseStatus::kOk) return "<unparsable>";
  return std::string(reinterpret_cast<const char*>(b.data() + p.payload), p.PayloadSize());
}

TEST(TunReassembly, PiecesInAnyOrderGiveTheWholeDatagram) {
  std::string big(4000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  const Endpoint a{Ip("172.19.0.1"), 40000}, z{Ip("10.88.0.1"), 9000};
  const Endpoint a6{Ip("fdfe:dcba:9876::1"), 40000}, z6{Ip("fd00:88::1"), 9000};
  auto v4 = Fragment4(a, z, big, 1500);
  auto v6 = Fragment6(Make(a6, z6, kProtoUdp, big), 1448, 0xabcdef01);
  // The orders below index three pieces, so another count must stop the test here. In IPv4 the
  // 4008 bytes split into 1480, 1480 and 1048.
  ASSERT_EQ(v4.size(), 3u);
  ASSERT_EQ(v6.size(), 3u);
  for (const auto& f : v6) {
    Packet p;
    ASSERT_EQ(Parse(f, p), ParseStatus::kFragment) << "the fixture is fragmented";
  }
  struct Order {
    const char* name;
    std::vector<int> idx;  // pieces in arrival order; the last one completes
  };
  // An exact repeat of a piece is harmless: it neither completes the set nor drops it. That
  // differs from a piece at the same place with other bytes, which the next test covers.
  const Order orders[] = {
      {"in order", {0, 1, 2}},
      {"reversed", {2, 1, 0}},
      {"last first", {2, 0, 1}},
      {"with a repeat", {1, 1, 0, 2}},
  };
  for (const auto* set : {&v4, &v6}) {
    for (const auto& o : orders) {
      // Each order starts with an empty reassembler, because all of them reuse the same datagram
      // id.
      Reassembler r;
      auto now = Reassembler::Clock::now();
      Bytes out;
      for (std::size_t i = 0; i < o.idx.size(); ++i) {
        auto st = r.Add((*set)[o.idx[i]], now, out);
        // Only the piece that fills the last gap may report completion. Here that is the final one
        // in each order, even when the piece with the highest offset came first.
        bool last = i + 1 == o.idx.size();
        ASSERT_EQ(st, last ? Reassembler::Status::kDone : Reassembler::Status::kPending) << o.name << " piece " << i;
      }
      // The joined packet must have a correct length and header checksum of its own, and the
      // sender's transport checksum must hold over the joined bytes.
      EXPECT_TRUE(ChecksumsHold(out)) << o.name;
      EXPECT_EQ(PayloadOf(out), big) << o.name;
      EXPECT_EQ(r.Pending(), 0u) << o.name;
    }
  }
  // Two datagrams whose pieces interleave stay apart (their ids differ).
  auto other = Fragment4(a, z, std::string(2900, 'o'), 1500);
  // The second datagram has two pieces, as 2908 bytes split into 1480 and 1428. It completes while
  // the first one is still waiting, and that must not disturb the first one's set.
  Reassembler r;
  auto now = Reassembler::Clock::now();
  Bytes out;
  EXPECT_EQ(r.Add(v4[0], now, out), Reassembler::Status::kPending);
  EXPECT_EQ(r.Add(other[1], now, out), Reassembler::Status::kPending);
  EXPECT_EQ(r.Add(other[0], now, out), Reassembler::Status::kDone);
  EXPECT_EQ(PayloadOf(out), std::string(2900, 'o'));
  EXPECT_EQ(r.Add(v4[2], now, out), Reassembler::Status::kPending);
  EXPECT_EQ(r.Add(v4[1], now, out), Reassembler::Status::kDone);
  EXPECT_EQ(PayloadOf(out), big);
}

TEST(TunReassembly, BadPiecesDropTheirSetAndPendingStateIsBounded) {
  const Endpoint a{Ip("172.19.0.1"), 40000}, z{Ip("10.88.0.1"), 9000};
  auto pieces = Fragment4(a, z, std::string(4000, 'p'), 1500);  // payloads 1480, 1480, 1048
  // Replaces the whole flags and offset field. The offset is given in units of 8 bytes, so 185
  // stands for byte 1480.
  auto fo = [](Bytes b, std::uint16_t units, bool more) {
    std::uint16_t v = static_cast<std::uint16_t>(units | (more ? 0x2000 : 0));
    b[6] = static_cast<std::uint8_t>(v >> 8);
    b[7] = static_cast<std::uint8_t>(v);
    return b;
  };
  // The total length is lowered along with the buffer, so the result is a shorter piece and not a
  // truncated packet.
  auto shorten = [](Bytes b, std::size_t by) {
    b.resize(b.size() - by);
    b[2] = static_cast<std::uint8_t>(b.size() >> 8);
    b[3] = static_cast<std::uint8_t>(b.size());
    return b;
  };
  Bytes changed = pieces[1];
  changed.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<Bytes> feed;  // the last one is refused and takes its set with it
  };
  // The pieces cover bytes 0-1480, 1480-2960 and 2960-4008. Unit 184 starts at 1472, inside the
  // first piece; unit 8 moves the first piece to 64-1544, into the second. Cutting 3 bytes leaves
  // 1477, which is no multiple of 8 although more follows. A last piece ending at 1480 contradicts
  // data held up to 2960, and ends at 4008 and 4000 contradict each other. Unit 0x1fff starts at
  // 65528, so 1480 bytes run past 65535.
  const Case cases[] = {
      {"overlaps the piece before", {pieces[0], fo(pieces[1], 1480 / 8 - 1, true)}},
      {"overlaps the piece after", {pieces[1], fo(pieces[0], 8, true)}},
      {"same place, other bytes", {pieces[1], changed}},
      {"a middle piece off the 8-byte grid", {pieces[0], shorten(pieces[1], 3)}},
      {"a last piece before data already held", {pieces[1], fo(pieces[0], 0, false)}},
      {"two different ends", {pieces[2], fo(shorten(pieces[2], 8), 370, false)}},
      {"past the largest IP datagram", {fo(pieces[1], 0x1fff, false)}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    auto now = Reassembler::Clock::now();
    Bytes out;
    // Everything but the last piece is accepted. A case with a single piece skips this loop, so
    // its only piece is refused with no set to begin with.
    for (std::size_t i = 0; i + 1 < c.feed.size(); ++i)
      ASSERT_EQ(r.Add(c.feed[i], now, out), Reassembler::Status::kPending) << c.name;
    EXPECT_EQ(r.Add(c.feed.back(), now, out), Reassembler::Status::kDropped) << c.name;
    EXPECT_EQ(r.Pending(), 0u) << c.name << ": the set is gone";
    // Nothing of the dropped set lingers: the honest pieces alone complete
    // only with every piece.
    EXPECT_EQ(r.Add(pieces[0], now, out), Reassembler::Status::kPending) << c.name;
    EXPECT_EQ(r.Add(pieces[1], now, out), Reassembler::Status::kPending) << c.name;
    // The set is complete only now. Had a piece survived the drop, completion would have come
    // earlier or the leftover would have clashed.
    EXPECT_EQ(r.Add(pieces[2], now, out), Reassembler::Status::kDone) << c.name;
  }

  // A missing piece: the set waits, then times out and frees its memory.
  ReassemblyLimits lim;
  // Small limits, so that six datagrams overflow the cap and the timeout can be stepped over with
  // made-up times.
  lim.maxSets = 4;
  lim.timeout = std::chrono::seconds(30);
  Reassembler r(lim);
  auto t0 = Reassembler::Clock::now();
  Bytes out;
  EXPECT_EQ(r.Add(pieces[0], t0, out), Reassembler::Status::kPending);
  EXPECT_EQ(r.Add(pieces[2], t0, out), Reassembler::Status::kPending);
  // One second before the limit the set stays, and one second after it the set is gone. The time
  // is passed in by hand here as well.
  r.Expire(t0 + std::chrono::seconds(29));
  EXPECT_EQ(r.Pending(), 1u);
  r.Expire(t0 + std::chrono::seconds(31));
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.Add(pieces[1], t0 + std::chrono::seconds(31), out), Reassembler::Status::kPending)
      << "late piece alone is not the datagram";

  // Too many sets: never more than the cap pending; the oldest gives way.
  Reassembler capped(lim);
  std::vector<std::vector<Bytes>> sets;
  // The endpoints are the same for all six, so only the datagram id, new on each BuildUdp call,
  // keeps their sets apart.
  for (int i = 0; i < 6; ++i) sets.push_back(Fragment4(a, z, std::string(2900, static_cast<char>('a' + i)), 1500));
  for (int i = 0; i < 6; ++i) {
    // The arrival times are one millisecond apart, which gives the sets a clear order of age. The
    // fifth and sixth push out the first and second.
    EXPECT_EQ(capped.Add(sets[i][0], t0 + std::chrono::milliseconds(i), out), Reassembler::Status::kPending);
    EXPECT_LE(capped.Pending(), 4u);
  }
  // The first piece is no longer held, so this second piece only starts a new set and waits. With
  // the cap reached, it takes the place of another old set, but not of the newest.
  EXPECT_EQ(capped.Add(sets[0][1], t0, out), Reassembler::Status::kPending) << "the oldest set was evicted";
  EXPECT_EQ(capped.Add(sets[5][1], t0, out), Reassembler::Status::kDone) << "the newest survived";
  EXPECT_EQ(PayloadOf(out), std::string(2900, 'f'));
}


TEST(TunSettings, TheBuildersObjectParsesAndBadValuesNameTheMember) {
  // The parse result is dereferenced unchecked, so the literals have to be valid JSON; only the
  // settings inside them are under test.
  auto ok = ParseSettings(*json::Parse(
      R"({"name":"Qorv","desc":"Qorv VPN","mtu":1420,"gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
      R"("dns":["1.1.1.1"],"autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],)"
      R"("autoOutboundsInterface":"auto"})"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->name, "Qorv");
  EXPECT_EQ(ok->mtu, 1420u);
  EXPECT_EQ(ok->gateway.size(), 2u);
  EXPECT_EQ(ok->routes.size(), 4u);
  EXPECT_TRUE(ok->autoOutbounds);
  struct Case {
    const char* json;
    const char* member;
  };
  // Each object has one bad member and is otherwise acceptable, so the error can name only that
  // one. The MTUs include a number just too small, one that needs 17 bits, and a number given as
  // text. The second name has 16 characters, one more than Linux allows for an interface, and the
  // first has a slash, which it forbids.
  const Case bad[] = {
      {R"({"gateway":["172.19.0.1/30"],"mtu":575})", "settings.mtu"},
      {R"({"gateway":["172.19.0.1/30"],"mtu":65536})", "settings.mtu"},
      {R"({"gateway":["172.19.0.1/30"],"mtu":"1420"})", "settings.mtu"},
      {R"({"gateway":[]})", "settings.gateway"},
      {R"({"gateway":[1]})", "settings.gateway"},
      {R"({"gateway":["172.19.0.1/30"],"name":"a/b"})", "settings.name"},
      {R"({"gateway":["172.19.0.1/30"],"name":"sixteen-letters!"})", "settings.name"},
      {R"({"gateway":["172.19.0.1/30"],"autoSystemRoutingTable":{"a":1}})", "settings.autoSystemRoutingTable"},
  };
  for (const auto& c : bad) {
    auto r = ParseSettings(*json::Parse(c.json));
    ASSERT_FALSE(r) << c.json;
    // The message must hold the member's full path, so that a user can find the wrong entry in the
    // configuration.
    EXPECT_NE(r.error().Message().find(c.member), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace qorv::core::tun
