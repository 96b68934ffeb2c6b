// The nftables rule set for a `Rules`, as the text of one batch. Pure, so
// the Linux rules are checked as data as well as in namespaces.
//
// The same order as the filtering platform's weights: the program's own
// traffic (marked sockets, and replies by their conntrack mark) first, then
// the DNS filters, then the tunnel, DHCP, neighbour discovery and the local
// network, and a final drop. Loopback goes first too: it never leaves the
// machine, and a local forwarder's own queries meet these same rules.
//
// There is no blanket "established, accept": a flow opened before the block
// is judged like a new one, so nothing keeps running past it.
#pragma once

#include <string>

#include "killswitch/firewall.h"

namespace qorv::killswitch::nft {

inline constexpr std::string_view kTable = "qorv";

struct Names {
  std::string table = std::string(kTable);
  std::string tunnel = std::string(kTunnelInterface);
};

// The batch that replaces whatever our table holds by these rules. The table
// carries the owner flag: it goes with the netlink socket that made it.
std::string ApplyScript(const Rules& rules, const Names& names = {});

// The batch that removes our table.
std::string ClearScript(const Names& names = {});

}  // namespace qorv::killswitch::nft
