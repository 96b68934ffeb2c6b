// Hysteria 2 framing against byte strings written out by hand from the
// protocol's description.
#include "core/outbounds/hysteria_wire.h"

#include <gtest/gtest.h>

namespace qorv::core::hysteria {
namespace {

// Takes ints so that 0xff needs no cast, and appends byte by byte so that a 0x00 stays in the
// string instead of ending it as in a literal.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(HysteriaWire, VarintsRoundTripAtEveryLengthBoundary) {
  struct Case {
    std::uint64_t v;
    std::string bytes;
  };
  // The top two bits of the first byte give the length (1, 2, 4 or 8 bytes) and the other bits
  // hold the value, high byte first: 0x401 becomes 0x4000 | 0x0401, sent as 44 01. The pairs
  // 63/64, 16383/16384 and 2^30-1/2^30 lie on both sides of a length change.
  const Case cases[] = {
      {0, B({0x00})},
      {63, B({0x3f})},
      {64, B({0x40, 0x40})},
      {0x401, B({0x44, 0x01})},
      {16383, B({0x7f, 0xff})},
      {16384, B({0x80, 0x00, 0x40, 0x00})},
      {(1ull << 30) - 1, B({0xbf, 0xff, 0xff, 0xff})},
      {1ull << 30, B({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    std::string out;
    PutVarint(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    std::size_t pos = 0;
    std::uint64_t v = 0;
    ASSERT_TRUE(GetVarint(c.bytes, pos, v));
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(pos, c.bytes.size());
    // One byte short is "need more", never a wrong value.
    pos = 0;
    // The one-byte encodings are cut to an empty view here, so empty input has to fail too.
    EXPECT_FALSE(GetVarint(std::string_view(c.bytes).substr(0, c.bytes.size() - 1), pos, v));
  }
}

TEST(HysteriaWire, TcpRequestCarriesIdAddressAndPadding) {
  std::string r = TcpRequest("example.com:443", 3);
  // Request id 0x401 takes two bytes, then come the address length, 15 bytes of address, the
  // padding length (index 18) and 3 bytes of padding: 22 in total.
  ASSERT_EQ(r.size(), 2u + 1 + 15 + 1 + 3);
  EXPECT_EQ(r.substr(0, 3), B({0x44, 0x01, 15}));
  EXPECT_EQ(r.substr(3, 15), "example.com:443");
  EXPECT_EQ(r[18], 3);
}

TEST(HysteriaWire, TcpResponsesParseWhenWholeAndNotBefore) {
  // Status, message length, "hi", padding length and "pad" take 1 + 1 + 2 + 1 + 3 = 8 bytes. DATA
  // already belongs to the tunnel and must not count as used.
  const std::string ok = B({0x00, 0x02}) + "hi" + B({0x03}) + "pad" + "DATA";
  struct Case {
    std::string name, in;
    std::size_t used;
    bool ok;
    std::string message;
  };
  // used is the number of bytes consumed, 0 when more input is needed, or kMalformed when more
  // input cannot help. 48 01 is a length of 2049 and 50 01 one of 4097; both are refused on the
  // length itself, before the announced bytes have arrived.
  const Case cases[] = {
      {"ok with message, padding and data behind", ok, 8, true, "hi"},
      {"error status", B({0x01, 0x05}) + "nope!" + B({0x00}), 8, false, "nope!"},
      {"empty", "", 0, false, ""},
      {"cut in the message", ok.substr(0, 3), 0, false, ""},
      {"cut in the padding", ok.substr(0, 6), 0, false, ""},
      {"unknown status", B({0x02, 0x00, 0x00}), kMalformed, false, ""},
      {"message too long", B({0x00, 0x48, 0x01}), kMalformed, false, ""},
      {"padding too long", B({0x00, 0x00, 0x50, 0x01}), kMalformed, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpResponse r;
    EXPECT_EQ(ParseTcpResponse(c.in, r), c.used);
    if (c.used != 0 && c.used != kMalformed) {
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.message, c.message);
    }
  }
}

TEST(HysteriaWire, UdpMessagesParseAndRefuseWhatCannotBeOne) {
  const std::string head = B({0, 0, 0, 7, 0x12, 0x34, 0, 1, 14}) + "127.0.0.1:5353";
  UdpMessage m;
  // A temporary would be gone after the ASSERT line and leave m.payload dangling in the checks
  // below.
  const std::string whole = head + "payload";  // the payload views into it
  ASSERT_TRUE(ParseUdpMessage(whole, m));
  EXPECT_EQ(m.session, 7u);
  EXPECT_EQ(m.packet, 0x1234);
  EXPECT_EQ(m.fragment, 0);
  EXPECT_EQ(m.fragments, 1);
  EXPECT_EQ(m.address, "127.0.0.1:5353");
  EXPECT_EQ(m.payload, "payload");
  ASSERT_TRUE(ParseUdpMessage(head, m)) << "an empty datagram is still a datagram";
  EXPECT_EQ(m.payload, "");
  const std::string bad[] = {
      head.substr(0, 7),                                       // short header
      B({0, 0, 0, 7, 0, 0, 0, 0, 1}) + "x",                    // zero fragments
      B({0, 0, 0, 7, 0, 0, 2, 2, 1}) + "x",                    // fragment id past the count
      B({0, 0, 0, 7, 0, 0, 0, 1, 0}),                          // empty address
      B({0, 0, 0, 7, 0, 0, 0, 1, 20}) + "short",               // address runs past the end
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseUdpMessage(b, m)) << b.size();
}

TEST(HysteriaWire, LargeDatagramsSplitIntoFragmentsThatReassembleInAnyOrder) {
  std::string payload(3000, '\0');
  // The varying content makes parts joined in the wrong order show up in the comparison. The
  // header takes 17 bytes with this address, leaving 1083 per part, hence 3 parts for 3000 bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  auto parts = EncodeUdp(9, 42, "[::1]:53", payload, 1100);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) EXPECT_LE(p.size(), 1100u);
  Reassembler r;
  std::vector<UdpMessage> ms(3);
  for (int i : {2, 0, 1}) ASSERT_TRUE(ParseUdpMessage(parts[static_cast<std::size_t>(i)], ms[static_cast<std::size_t>(i)]));
  EXPECT_FALSE(r.Add(ms[2]));
  EXPECT_FALSE(r.Add(ms[0]));
  EXPECT_FALSE(r.Add(ms[0])) << "a duplicate fragment completes nothing";
  auto whole = r.Add(ms[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, payload);
  EXPECT_EQ(ms[0].fragments, 3);
  EXPECT_EQ(ms[1].packet, 42);

  // A packet whose last fragment never comes is given up once newer packets
  // crowd it out, and does not mix with a later packet of the same id.
  Reassembler lossy;
  auto first = EncodeUdp(1, 5, "h:1", std::string(2000, 'a'), 1100);
  UdpMessage m;
  ASSERT_TRUE(ParseUdpMessage(first[0], m));
  EXPECT_FALSE(lossy.Add(m));
  // If packet 5 were still held after these twenty incomplete ones, again[1] below would complete
  // it into a mix of 'a' and 'c'.
  for (std::uint16_t id = 100; id < 120; ++id) {
    auto other = EncodeUdp(1, id, "h:1", std::string(2000, 'b'), 1100);
    ASSERT_TRUE(ParseUdpMessage(other[0], m));
    EXPECT_FALSE(lossy.Add(m));
  }
  auto again = EncodeUdp(1, 5, "h:1", std::string(2000, 'c'), 1100);
  ASSERT_TRUE(ParseUdpMessage(again[1], m));
  EXPECT_FALSE(lossy.Add(m)) << "fragment 1 of the new packet 5 must not complete the old one";
  ASSERT_TRUE(ParseUdpMessage(again[0], m));
  auto c = lossy.Add(m);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::string(2000, 'c'));

  EXPECT_TRUE(EncodeUdp(1, 1, "h:1", "x", 10).empty()) << "no room for any payload";
  // The header takes 12 bytes here and leaves 88 for payload, so 30000 bytes would need 341
  // fragments, more than the one-byte count can express.
  EXPECT_TRUE(EncodeUdp(1, 1, "h:1", std::string(300 * 100, 'x'), 100).empty()) << "more than 255 fragments";
}

TEST(HysteriaWire, BandwidthTextsBecomeBytesPerSecond) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // Figures are decimal bits per second divided by 8, whatever the case of the unit: "20 MB" is
  // 20000000 / 8 = 2500000. Fractions are dropped, so 65535 gives 8191. Empty text and "0" yield
  // the value 0, which is distinct from the nullopt of refused text.
  const Case cases[] = {
      {"", 0},          {"0", 0},
      {"1000000", 125000}, {"100 mbps", 12500000},
      {"100Mbps", 12500000}, {"20 MB", 2500000},
      {"100kb", 12500}, {"1g", 125000000},
      {"1 tbps", 125000000000}, {"65535", 8191},
      {"1000", std::nullopt},  // under the floor
      {"fast", std::nullopt},   {"10 furlongs", std::nullopt},
      {"-5 mbps", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBandwidth(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace qorv::core::hysteria
