#include "killswitch/plan.h"

#include "killswitch/address.h"

namespace qorv::killswitch {
namespace {

// A resolver whose queries never cross the tunnel: on the local network, or
// on this machine (a forwarder whose own queries leave by the physical path).
bool LocalResolver(const Address& a) {
  if (InPrivateRange(a)) return true;
  if (!a.v6) return (a.v4 >> 24) == 127;
  return a.v6bytes == Bytes16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kNone: return "";
    case State::kDNS: return "dns";
    case State::kBlock: return "block";
  }
  return "";
}

bool IsLocalNetwork(std::string_view address) {
  auto a = ParseAddress(address);
  return a && LocalResolver(*a);
}

Plan PlanFor(const Situation& s) {
  Plan p;
  const bool block = s.killSwitch && (s.wanted || (s.error && !s.released));
  const bool live = s.hasSession && s.connected;
  std::string dns;
  if (live && s.dnsProtection && !s.sessionDNS.empty()) {
    auto a = ParseAddress(s.sessionDNS);
    // A server that is no address cannot be named in a filter; one on the
    // local network is answered outside the tunnel whatever we filter.
    if (a && LocalResolver(*a)) {
      p.lanResolver = true;
    } else if (a) {
      dns = s.sessionDNS;
    }
  }
  p.state = block ? State::kBlock : (!dns.empty() ? State::kDNS : State::kNone);
  if (!dns.empty()) p.rules.DNS = {dns};
  p.rules.BlockAll = block;
  p.rules.PermitLAN = block;
  // While blocking, DNS protection also closes port 53 when no tunnel server
  // can be named (connecting, between attempts, after a failure): otherwise
  // the local-network permit would carry queries to a LAN resolver in clear.
  p.rules.BlockDNS = s.dnsProtection && !p.lanResolver && (block || !dns.empty());
  return p;
}

Call Next(const Applied& applied, const Plan& plan, std::uint64_t session) {
  if (plan.state == applied.state && plan.rules == applied.rules) {
    if (plan.state == State::kNone || session == applied.session) return Call::kNothing;
    return Call::kApply;
  }
  return plan.state == State::kNone ? Call::kClear : Call::kApply;
}

Settled Settle(const Applied& applied, const Plan& plan, std::uint64_t session, Call call, bool ok) {
  Settled out{applied};
  switch (call) {
    case Call::kNothing:
      break;
    case Call::kClear:
      out.applied = Applied{State::kNone, Rules{}, session};
      break;
    case Call::kApply:
      if (ok) {
        out.applied = Applied{plan.state, plan.rules, session};
      } else if (plan.state == State::kBlock) {
        // Never trade a working block for none: what was in force stays,
        // and the next sync tries again because it still differs.
        out.notice = true;
      } else {
        out.applied = Applied{State::kNone, Rules{}, session};
        out.clear = true;
      }
      break;
  }
  return out;
}

}  // namespace qorv::killswitch
