// Packets from the adapter come from any program on the machine: parsing,
// rewriting and reassembling them must never read or write outside the
// buffer, and a reassembled datagram must come out as one whole packet.
//
// The input is a run of packets, each led by a two-byte length, so that
// fragment sets can build up and complete across packets.
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/tun/packet.h"
#include "core/tun/reassembly.h"

using namespace qorv::core::tun;

namespace {

void OnePacket(std::vector<std::uint8_t>& b) {
  Packet p;
  if (Parse(b, p) == ParseStatus::kOk && (p.proto == kProtoTcp || p.proto == kProtoUdp)) {
    Endpoint a{p.dst, 443}, c{p.src, 40000};
    Rewrite(b, p, a, c);
    Packet q;
    if (Parse(b, q) != ParseStatus::kOk || q.sport != 443 || q.dport != 40000) __builtin_trap();
    std::span<const char> payload(reinterpret_cast<const char*>(b.data() + q.payload), q.PayloadSize());
    (void)BuildUdp(a, c, payload, 576);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReassemblyLimits lim;
  lim.maxSets = 4;
  Reassembler r(lim);
  auto now = Reassembler::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::uint8_t> whole;
  std::size_t at = 0;
  for (int n = 0; n < 64 && at < size; ++n) {
    std::size_t len = size - at;
    if (len >= 2) {
      len = std::min<std::size_t>(static_cast<std::size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
      at += 2;
    }
    std::vector<std::uint8_t> b(data + at, data + at + len);
    at += len;
    now += std::chrono::seconds(1);
    Packet p;
    if (Parse(b, p) != ParseStatus::kFragment) {
      OnePacket(b);
      continue;
    }
    if (r.Add(b, now, whole) == Reassembler::Status::kDone) {
      // IPv4 clears the fragment fields; an IPv6 payload may hold yet another
      // fragment header, which the caller then drops.
      if (whole.size() > 0xffff + 40) __builtin_trap();
      if ((whole[0] >> 4) == 4 && Parse(whole, p) == ParseStatus::kFragment) __builtin_trap();
      OnePacket(whole);
    }
    if (r.Pending() > lim.maxSets) __builtin_trap();
  }
  return 0;
}
