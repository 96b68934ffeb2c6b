// Process-wide name resolution switch.
//
// While the kill switch's rules are in force only the program's own traffic
// may leave the machine, so the system's resolver (another process) cannot be
// used: look-ups must then go out from this process. Every outgoing
// connection of the program resolves through Resolve(), which reads the
// firewall-active flag at each call.
#pragma once

#include <chrono>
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

// Opens a TCP connection to host:port and closes it at once: what reaching a
// server costs. A name resolves through CurrentResolver(); its addresses are
// tried in order while the time-out (and the token) allow. Codes: those of
// the resolver, "timed_out", "cancelled", "transport_failed".
Result<void> DialTCP(const Token& token, const std::string& host, int port, std::chrono::milliseconds timeout);

// The platform's single connection attempt to a numeric address, ended by
// the deadline or the token.
Result<void> ConnectAddress(const Token& token, const std::string& address, int port,
                            std::chrono::steady_clock::time_point deadline);

// A TCP port on 127.0.0.1 that was free a moment ago: the system picks it
// for a listener that is closed at once. Whoever binds it next must still
// expect to lose it to another program.
Result<int> FreeLoopbackPort();

}  // namespace qorv::api::netx
