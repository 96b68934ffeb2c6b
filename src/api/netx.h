// Process-wide name resolution switch.
//
// While the kill switch's rules are in force only the program's own traffic
// may leave the machine, so the system's resolver (another process) cannot be
// used: look-ups must then go out from this process. Every outgoing
// connection of the program resolves through Resolve(), which reads the
// firewall-active flag at each call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/token.h"

namespace qorv::api::netx {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Numeric addresses of host (IPv4 and IPv6 text), in preference order.
  // An unknown name gives the code "resolve_failed".
  virtual Result<std::vector<std::string>> LookupHost(const Token& token, const std::string& host) = 0;
};

// Set by the firewall synchronisation while its rules are applied.
void SetFirewallActive(bool active);
bool FirewallActive();

// The resolver that queries DNS servers from inside the program. The platform
// layer installs it; until then the system resolver stands in.
void SetInProcessResolver(std::shared_ptr<Resolver> resolver);

// The resolver to use now: the in-process one while the firewall is active,
// the system's otherwise.
std::shared_ptr<Resolver> CurrentResolver();

// The system's resolver (getaddrinfo and its platform twin).
std::shared_ptr<Resolver> SystemResolver();

// True when host is an IPv4 or IPv6 literal (no look-up needed).
bool IsIPLiteral(const std::string& host);

}  // namespace qorv::api::netx
