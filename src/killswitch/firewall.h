// The kill switch as the Service sees it: a rule set to put in force, or none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::killswitch {

// The tunnel adapter the proxy core brings up; rules name it, so they hold
// before it exists and for every adapter of that name.
inline constexpr std::string_view kTunnelInterface = "Qorv";

// Socket marks set by the program's own code. The core's outbound sockets
// carry kBypassMark, which also routes them past the tunnel's routes; every
// other socket of the program (the account service, probes, the resolver,
// the race core) carries kOwnMark and is routed normally.
inline constexpr std::uint32_t kBypassMark = 0x5156;
inline constexpr std::uint32_t kOwnMark = 0x5157;

struct Rules {
  // The DNS servers still reachable on port 53, through the tunnel only.
  std::vector<std::string> DNS;
  bool BlockAll = false;   // block everything outside the tunnel
  bool PermitLAN = false;  // with BlockAll: let local networks through
  // Port 53 is closed to everyone but this program and the servers in DNS.
  // Also set with an empty DNS list while blocking without a tunnel, so that
  // the local network permit does not carry queries to a LAN resolver.
  bool BlockDNS = false;
  bool FiltersDNS() const { return BlockDNS || !DNS.empty(); }
  friend bool operator==(const Rules&, const Rules&) = default;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces whatever is in force by these rules. A failure keeps the rules
  // that were in force before.
  virtual Result<void> Apply(const Rules& rules) = 0;
  // Removes every rule; never fails.
  virtual void Clear() = 0;
};

}  // namespace qorv::killswitch
