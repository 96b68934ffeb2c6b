// Packets from the adapter come from any program on the machine: parsing and
// rewriting them must never read or write outside the buffer.
#include <cstdint>
#include <vector>

#include "core/tun/packet.h"

using namespace qorv::core::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> b(data, data + size);
  Packet p;
  if (Parse(b, p) == ParseStatus::kOk && (p.proto == kProtoTcp || p.proto == kProtoUdp)) {
    Endpoint a{p.dst, 443}, c{p.src, 40000};
    Rewrite(b, p, a, c);
    Packet q;
    if (Parse(b, q) != ParseStatus::kOk || q.sport != 443 || q.dport != 40000) __builtin_trap();
    std::span<const char> payload(reinterpret_cast<const char*>(b.data() + q.payload), q.PayloadSize());
    (void)BuildUdp(a, c, payload, 576);
  }
  return 0;
}
