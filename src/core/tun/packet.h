// IP packets as the TUN adapter hands them over: parsing, address and port
// rewriting with incremental checksums, and building UDP replies.
//
// Everything here works on raw bytes that come from other programs on the
// machine, so every length is checked against the buffer before it is read.
// No allocation on the parse and rewrite paths: they run once per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/net.h"

namespace qorv::core::tun {

// Big-endian 16-bit fields, as every header here stores them.
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// An IPv4 or IPv6 address as its network-order bytes (IPv4 in the first 4).
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};

  std::size_t Size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddr&) const = default;
  asio::ip::address ToAsio() const;
  static IpAddr FromAsio(const asio::ip::address& a);
};

struct Endpoint {
  IpAddr ip;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct EndpointPairHash {
  std::size_t operator()(const std::pair<Endpoint, Endpoint>& k) const;
};

enum class ParseStatus : unsigned char {
  kOk,
  kTooShort,      // shorter than the headers it announces
  kBadVersion,    // neither 4 nor 6
  kBadHeader,     // a length field that contradicts the buffer
  kFragment,      // a piece of a fragmented datagram (not reassembled)
  kUnsupported,   // a transport we do not carry (ICMP is reported as kOk)
};

// A parsed packet: offsets into the caller's buffer, valid while it lives.
struct Packet {
  int version = 0;
  std::uint8_t proto = 0;
  IpAddr src, dst;
  std::size_t l4 = 0;       // offset of the transport header
  std::size_t end = 0;      // end of the packet per its IP header
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t tcpFlags = 0;
  std::size_t payload = 0;  // offset of the transport payload

  std::size_t PayloadSize() const { return end - payload; }
  Endpoint Source() const { return {src, sport}; }
  Endpoint Dest() const { return {dst, dport}; }
};

// Reads the IP and transport headers. On kOk for TCP and UDP every field is
// set; for ICMP only the IP fields. Trailing bytes past the IP length are
// ignored (the adapter never adds any, but a bad peer might).
ParseStatus Parse(std::span<const std::uint8_t> buf, Packet& p);

// Replaces the source and destination endpoints of a parsed TCP or UDP
// packet in place, keeping the IP and transport checksums right. The new
// addresses must be of the packet's family. `partialChecksum`: the kernel
// left the transport checksum unfinished (the field holds the sum of the
// pseudo-header only), as it does for packets with checksum offload.
void Rewrite(std::span<std::uint8_t> buf, const Packet& p, const Endpoint& src, const Endpoint& dst,
             bool partialChecksum = false);

// A UDP datagram from `src` to `dst` as one or more IP packets that each fit
// `mtu`: fragments when it is too big for one (IPv4 and IPv6 alike). Gives
// nothing beyond a UDP length or for an MTU below the headers (the caller
// counts the drop).
std::vector<std::string> BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const char> payload,
                                  std::size_t mtu);

// The Internet checksum of the bytes (one's complement of the folded sum).
std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

}  // namespace qorv::core::tun
