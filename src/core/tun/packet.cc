#include "core/tun/packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qorv::core::tun {
namespace {

std::uint32_t Sum(const std::uint8_t* d, std::size_t n, std::uint32_t acc) {
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < n) acc += static_cast<std::uint32_t>(d[i] << 8);
  return acc;
}

std::uint16_t Fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// Incremental update of a stored checksum when an even-length field
// changes from `from` to `to` (one's complement arithmetic: HC' = ~(~HC + ~m + m')).
void Adjust(std::uint8_t* sumAt, const std::uint8_t* from, const std::uint8_t* to, std::size_t n) {
  std::uint32_t acc = static_cast<std::uint16_t>(~Get16(sumAt));
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    acc += static_cast<std::uint16_t>(~Get16(from + i));
    acc += Get16(to + i);
  }
  Put16(sumAt, static_cast<std::uint16_t>(~Fold(acc)));
}

// The same for a field that holds a plain (not complemented) partial sum,
// as a transport checksum does while the kernel leaves it to be finished.
void AdjustPartial(std::uint8_t* sumAt, const std::uint8_t* from, const std::uint8_t* to, std::size_t n) {
  std::uint32_t acc = Get16(sumAt);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    acc += static_cast<std::uint16_t>(~Get16(from + i));
    acc += Get16(to + i);
  }
  Put16(sumAt, Fold(acc));
}

bool IsV6ExtensionHeader(std::uint8_t h) { return h == 0 || h == 43 || h == 60 || h == 51; }

ParseStatus ParseTransport(std::span<const std::uint8_t> buf, Packet& p) {
  const std::uint8_t* b = buf.data();
  if (p.proto == kProtoTcp) {
    if (p.end - p.l4 < 20) return ParseStatus::kTooShort;
    std::size_t off = static_cast<std::size_t>(b[p.l4 + 12] >> 4) * 4;
    if (off < 20 || off > p.end - p.l4) return ParseStatus::kBadHeader;
    p.sport = Get16(b + p.l4);
    p.dport = Get16(b + p.l4 + 2);
    p.tcpFlags = b[p.l4 + 13];
    p.payload = p.l4 + off;
    return ParseStatus::kOk;
  }
  if (p.proto == kProtoUdp) {
    if (p.end - p.l4 < 8) return ParseStatus::kTooShort;
    std::size_t len = Get16(b + p.l4 + 4);
    if (len < 8 || len > p.end - p.l4) return ParseStatus::kBadHeader;
    p.end = p.l4 + len;  // the UDP length is the datagram's own bound
    p.sport = Get16(b + p.l4);
    p.dport = Get16(b + p.l4 + 2);
    p.payload = p.l4 + 8;
    return ParseStatus::kOk;
  }
  if (p.proto == kProtoIcmp || p.proto == kProtoIcmp6) {
    p.payload = p.l4;
    return ParseStatus::kOk;
  }
  return ParseStatus::kUnsupported;
}

}  // namespace

asio::ip::address IpAddr::ToAsio() const {
  if (!v6) return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  asio::ip::address_v6::bytes_type a;
  std::memcpy(a.data(), b.data(), 16);
  return asio::ip::address_v6(a);
}

IpAddr IpAddr::FromAsio(const asio::ip::address& a) {
  IpAddr r;
  if (a.is_v4()) {
    auto x = a.to_v4().to_bytes();
    std::memcpy(r.b.data(), x.data(), 4);
  } else {
    r.v6 = true;
    auto x = a.to_v6().to_bytes();
    std::memcpy(r.b.data(), x.data(), 16);
  }
  return r;
}

std::size_t EndpointPairHash::operator()(const std::pair<Endpoint, Endpoint>& k) const {
  // FNV-1a over both endpoints: cheap, and the keys come from local
  // programs, so flooding one bucket only hurts the flooder.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const Endpoint& e) {
    for (std::size_t i = 0; i < e.ip.Size(); ++i) h = (h ^ e.ip.b[i]) * 1099511628211ull;
    h = (h ^ (e.port & 0xff)) * 1099511628211ull;
    h = (h ^ (e.port >> 8)) * 1099511628211ull;
    h = (h ^ static_cast<std::uint64_t>(e.ip.v6)) * 1099511628211ull;
  };
  mix(k.first);
  mix(k.second);
  return static_cast<std::size_t>(h);
}

std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  return static_cast<std::uint16_t>(~Fold(Sum(data.data(), data.size(), initial)));
}

ParseStatus Parse(std::span<const std::uint8_t> buf, Packet& p) {
  p = Packet{};
  if (buf.empty()) return ParseStatus::kTooShort;
  const std::uint8_t* b = buf.data();
  p.version = b[0] >> 4;
  if (p.version == 4) {
    if (buf.size() < 20) return ParseStatus::kTooShort;
    std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0f) * 4;
    std::size_t total = Get16(b + 2);
    if (ihl < 20 || total < ihl || total > buf.size()) return ParseStatus::kBadHeader;
    std::uint16_t frag = Get16(b + 6);
    p.proto = b[9];
    std::memcpy(p.src.b.data(), b + 12, 4);
    std::memcpy(p.dst.b.data(), b + 16, 4);
    p.l4 = ihl;
    p.end = total;
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return ParseStatus::kFragment;
    return ParseTransport(buf, p);
  }
  if (p.version == 6) {
    if (buf.size() < 40) return ParseStatus::kTooShort;
    std::size_t total = 40 + static_cast<std::size_t>(Get16(b + 4));
    if (total > buf.size()) return ParseStatus::kBadHeader;
    p.src.v6 = p.dst.v6 = true;
    std::memcpy(p.src.b.data(), b + 8, 16);
    std::memcpy(p.dst.b.data(), b + 24, 16);
    p.end = total;
    std::uint8_t next = b[6];
    std::size_t off = 40;
    // A bounded walk: each header is at least 8 bytes, and we give up after
    // a handful, as the kernel never sends long chains for plain sockets.
    for (int i = 0; i < 8 && (IsV6ExtensionHeader(next) || next == 44); ++i) {
      if (next == 44) return ParseStatus::kFragment;
      if (total - off < 8) return ParseStatus::kTooShort;
      std::size_t len = next == 51 ? (static_cast<std::size_t>(b[off + 1]) + 2) * 4
                                   : (static_cast<std::size_t>(b[off + 1]) + 1) * 8;
      if (len > total - off) return ParseStatus::kBadHeader;
      next = b[off];
      off += len;
    }
    if (IsV6ExtensionHeader(next) || next == 44) return ParseStatus::kUnsupported;
    p.proto = next;
    p.l4 = off;
    return ParseTransport(buf, p);
  }
  return ParseStatus::kBadVersion;
}

void Rewrite(std::span<std::uint8_t> buf, const Packet& p, const Endpoint& src, const Endpoint& dst,
             bool partialChecksum) {
  std::uint8_t* b = buf.data();
  std::size_t n = p.src.Size();
  std::size_t srcAt = p.version == 4 ? 12 : 8;
  std::size_t dstAt = p.version == 4 ? 16 : 24;
  std::uint8_t* l4sum = nullptr;
  if (p.proto == kProtoTcp) l4sum = b + p.l4 + 16;
  // A zero UDP checksum over IPv4 means "none" and must stay zero.
  if (p.proto == kProtoUdp && (p.version == 6 || Get16(b + p.l4 + 6) != 0)) l4sum = b + p.l4 + 6;
  if (l4sum && partialChecksum) {
    // Only the pseudo-header's addresses are summed so far; the ports are
    // summed with the rest of the segment when the checksum is finished.
    AdjustPartial(l4sum, b + srcAt, src.ip.b.data(), n);
    AdjustPartial(l4sum, b + dstAt, dst.ip.b.data(), n);
  } else if (l4sum) {
    Adjust(l4sum, b + srcAt, src.ip.b.data(), n);
    Adjust(l4sum, b + dstAt, dst.ip.b.data(), n);
    std::uint8_t ports[4];
    Put16(ports, src.port);
    Put16(ports + 2, dst.port);
    Adjust(l4sum, b + p.l4, ports, 4);
    if (p.proto == kProtoUdp && Get16(l4sum) == 0) Put16(l4sum, 0xffff);
  }
  if (p.version == 4) {
    Adjust(b + 10, b + srcAt, src.ip.b.data(), 4);
    Adjust(b + 10, b + dstAt, dst.ip.b.data(), 4);
  }
  std::memcpy(b + srcAt, src.ip.b.data(), n);
  std::memcpy(b + dstAt, dst.ip.b.data(), n);
  Put16(b + p.l4, src.port);
  Put16(b + p.l4 + 2, dst.port);
}

std::vector<std::string> BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const char> payload,
                                  std::size_t mtu) {
  std::vector<std::string> out;
  const bool v6 = src.ip.v6;
  const std::size_t ipHeader = v6 ? 40 : 20;
  const std::size_t udpLen = 8 + payload.size();
  if (udpLen > 0xffff || mtu < ipHeader + 8 + (v6 ? 8 : 0)) return out;

  std::string udp(udpLen, '\0');
  auto* u = reinterpret_cast<std::uint8_t*>(udp.data());
  Put16(u, src.port);
  Put16(u + 2, dst.port);
  Put16(u + 4, static_cast<std::uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // Pseudo-header: addresses, protocol and length.
  std::uint32_t acc = Sum(src.ip.b.data(), src.ip.Size(), 0);
  acc = Sum(dst.ip.b.data(), dst.ip.Size(), acc);
  acc += kProtoUdp;
  acc += static_cast<std::uint32_t>(udpLen);
  std::uint16_t sum = Checksum({u, udpLen}, acc);
  Put16(u + 6, sum == 0 ? 0xffff : sum);

  static std::atomic<std::uint32_t> nextId{1};
  if (v6 && 40 + udpLen <= mtu) {
    std::string pkt(40 + udpLen, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(pkt.data());
    h[0] = 0x60;
    Put16(h + 4, static_cast<std::uint16_t>(udpLen));
    h[6] = kProtoUdp;
    h[7] = 64;
    std::memcpy(h + 8, src.ip.b.data(), 16);
    std::memcpy(h + 24, dst.ip.b.data(), 16);
    std::memcpy(h + 40, udp.data(), udpLen);
    out.push_back(std::move(pkt));
    return out;
  }
  if (v6) {
    // Too big for one packet: IPv6 fragments, as the sending host would
    // have made them (a fragment header after the fixed one, offsets in
    // 8-byte units); the program's stack puts them together.
    const std::size_t chunk = ((mtu - 48) / 8) * 8;
    const std::uint32_t id = nextId.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t off = 0; off < udpLen; off += chunk) {
      std::size_t len = std::min(chunk, udpLen - off);
      bool more = off + len < udpLen;
      std::string pkt(48 + len, '\0');
      auto* h = reinterpret_cast<std::uint8_t*>(pkt.data());
      h[0] = 0x60;
      Put16(h + 4, static_cast<std::uint16_t>(8 + len));
      h[6] = 44;
      h[7] = 64;
      std::memcpy(h + 8, src.ip.b.data(), 16);
      std::memcpy(h + 24, dst.ip.b.data(), 16);
      h[40] = kProtoUdp;
      Put16(h + 42, static_cast<std::uint16_t>(off | (more ? 1 : 0)));
      Put16(h + 44, static_cast<std::uint16_t>(id >> 16));
      Put16(h + 46, static_cast<std::uint16_t>(id & 0xffff));
      std::memcpy(h + 48, udp.data() + off, len);
      out.push_back(std::move(pkt));
    }
    return out;
  }

  // IPv4: fragments carry multiples of 8 bytes except the last.
  // Only fragments other than the last need the rounding down, so a
  // datagram that fits goes whole even when mtu - 20 is no multiple of 8.
  const std::size_t chunk = 20 + udpLen <= mtu ? udpLen : ((mtu - 20) / 8) * 8;
  const auto id = static_cast<std::uint16_t>(nextId.fetch_add(1, std::memory_order_relaxed));
  for (std::size_t off = 0; off < udpLen; off += chunk) {
    std::size_t len = std::min(chunk, udpLen - off);
    bool more = off + len < udpLen;
    std::string pkt(20 + len, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(pkt.data());
    h[0] = 0x45;
    Put16(h + 2, static_cast<std::uint16_t>(20 + len));
    Put16(h + 4, id);
    Put16(h + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8)));
    h[8] = 64;
    h[9] = kProtoUdp;
    std::memcpy(h + 12, src.ip.b.data(), 4);
    std::memcpy(h + 16, dst.ip.b.data(), 4);
    Put16(h + 10, Checksum({h, 20}));
    std::memcpy(h + 20, udp.data() + off, len);
    out.push_back(std::move(pkt));
  }
  return out;
}

}  // namespace qorv::core::tun
