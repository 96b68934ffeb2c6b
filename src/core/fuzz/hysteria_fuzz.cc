// What a Hysteria 2 server sends back: the TCP response at the head of a
// stream and UDP messages from datagrams, fed through the reassembler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/outbounds/hysteria_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv::core::hysteria;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  TcpResponse resp;
  std::size_t used = ParseTcpResponse(in, resp);
  if (used != kMalformed && used > in.size()) __builtin_trap();
  // The same bytes as a run of datagrams, split at every 0xff byte.
  Reassembler r;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != '\xff') continue;
    UdpMessage m;
    if (ParseUdpMessage(in.substr(start, i - start), m)) {
      auto whole = r.Add(m);
      if (whole && whole->size() > in.size()) __builtin_trap();
    }
    start = i + 1;
  }
  return 0;
}
