// The few rtnetlink and TUN calls the adapter needs: open the device, set
// its MTU and bring it up, add addresses, routes and policy rules, and take
// them away again. Every call is synchronous and waits for the kernel's
// acknowledgement, so a failure names the step that failed.
#pragma once

#include <cstdint>
#include <string>

#include "core/net.h"

namespace qorv::core::tun::linux_nl {

// The header the kernel puts before every packet of an adapter opened with
// offloads (the virtio_net_hdr layout, host byte order).
struct OffloadHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);
// flags: the transport checksum holds only the pseudo-header's sum and is
// finished later (by the kernel, or by the receiver's stack).
inline constexpr std::uint8_t kNeedsChecksum = 1;

// Opens /dev/net/tun as a layer-3 device without packet information,
// non-blocking and close-on-exec. The device vanishes with the descriptor.
// With `offload`, asks for an OffloadHeader before every packet and for
// checksum and TCP segmentation offload: the kernel then hands over (and
// takes back) TCP segments of up to 64 KiB instead of one per MTU, which
// divides the per-packet work on the TUN path by some forty. *offload tells
// whether the header is in use (an old kernel may refuse it).
Result<int> OpenTun(const std::string& name, bool* offload = nullptr);

// An address or route prefix as the kernel wants it.
struct Prefix {
  asio::ip::address addr;
  int length = 0;
};
Result<Prefix> ParsePrefix(const std::string& text);

class Netlink {
 public:
  Netlink() = default;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();
  Result<void> Open();

  Result<void> SetMtuUp(int ifindex, std::uint32_t mtu);
  // IPv6 addresses skip duplicate address detection: the adapter is ours
  // and the listener must bind at once.
  Result<void> AddAddress(int ifindex, const Prefix& p);
  Result<void> Route(bool add, int ifindex, const Prefix& p, std::uint32_t table);
  // "not fwmark <mark> lookup <table>" when invert, else "lookup <table>
  // suppress_prefixlength <suppress>" (suppress < 0: none).
  Result<void> Rule(bool add, bool v6, std::uint32_t priority, std::uint32_t table, std::uint32_t mark, bool invert,
                    int suppress);

 private:
  Result<void> Request(void* msg, std::size_t len, const std::string& what);
  int fd_ = -1;
  std::uint32_t seq_ = 1;
};

}  // namespace qorv::core::tun::linux_nl
