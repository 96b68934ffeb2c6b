// The "tun" inbound: a layer-3 adapter whose packets enter the engine's
// routing.
//
// Design: the kernel's own TCP stack terminates the programs' TCP flows.
// Packets of a flow are rewritten (TcpNat) so that they reach a listener of
// ours on the adapter's own address; the listener accepts them as ordinary
// sockets and hands them to Engine::Dispatch. That keeps retransmission,
// windows, MSS and congestion control in the kernel, moves data with plain
// socket reads (and splice for freedom), and leaves the user-space work per
// packet at one table lookup and a checksum update. A user-space stack
// (lwIP) would copy every byte through its own buffers and timers on our io
// threads and would need its own tuning of windows and queues; the adapter
// platforms we target both have a full TCP stack behind the adapter, so we
// use it. UDP needs no stack: each datagram is read, routed per flow and
// answered with packets we build. DNS to the adapter's "dns" address is
// answered by the engine's resolver. ICMP is dropped (and counted): answering
// echo locally would report a reachability the tunnel has not checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"

namespace qorv::core {
class Engine;
class Inbound;
}  // namespace qorv::core

namespace qorv::core::tun {

// Mark and routing table that keep the core's own sockets out of the
// adapter's routes when "autoOutboundsInterface" is "auto".
inline constexpr std::uint32_t kOutboundMark = 0x5156;
inline constexpr std::uint32_t kRouteTable = 0x5156;
inline constexpr std::uint32_t kRulePriority = 20800;  // and the next one

struct TunSettings {
  std::string name = "Qorv";
  std::uint32_t mtu = 1500;
  std::vector<std::string> gateway;   // "172.19.0.1/30", "fdfe:dcba:9876::1/126"
  std::vector<std::string> dns;       // addresses whose port 53 the core answers
  std::vector<std::string> routes;    // "autoSystemRoutingTable"
  bool autoOutbounds = false;         // "autoOutboundsInterface" is "auto"
};

// Reads the inbound's "settings". The MTU must lie in 576..65535 (IPv4's
// minimum datagram, and the largest IP packet).
Result<TunSettings> ParseSettings(const json::Value& settings);

// The mark every outbound socket carries: kOutboundMark when a tun inbound
// asks for "auto", else the program's own mark (killswitch::kOwnMark).
std::uint32_t OutboundMark(const Config& c);

}  // namespace qorv::core::tun

namespace qorv::core {
Result<std::unique_ptr<Inbound>> MakeTunInbound(const InboundConfig& c, Engine& engine);
}  // namespace qorv::core
