// What the kill switch must put in force, as pure functions of the
// connection's situation, and the bookkeeping of what is in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "killswitch/firewall.h"

namespace qorv::killswitch {

// What the View shows: nothing in force, only the DNS filters, or the block.
enum class State { kNone, kDNS, kBlock };
std::string_view StateText(State s);

struct Situation {
  bool killSwitch = false;     // the user's setting
  bool dnsProtection = false;  // the user's setting (not DNSLeakOff)
  bool wanted = false;         // the user wants the tunnel
  bool error = false;          // status "error"
  bool connected = false;      // status "connected"
  bool hasSession = false;     // a live tunnel session
  std::string sessionDNS;      // the session's DNS server
  bool released = false;       // the user let traffic through after a failure
};

struct Plan {
  State state = State::kNone;
  Rules rules;
  // The session's DNS server sits on the local network: its queries can leave
  // outside the tunnel, so no DNS filter claims to protect them.
  bool lanResolver = false;
};

Plan PlanFor(const Situation& s);

// True for addresses of the private, link-local and multicast ranges that the
// local-network permit lets through.
bool IsLocalNetwork(std::string_view address);

// What is in force, as the synchronisation remembers it.
struct Applied {
  State state = State::kNone;
  Rules rules;
  std::uint64_t session = 0;  // the tunnel session they were applied for
  friend bool operator==(const Applied&, const Applied&) = default;
};

enum class Call { kNothing, kClear, kApply };

// Which call brings the firewall from `applied` to `plan` for `session`. The
// same rules for a new session are applied again (a new tunnel adapter).
Call Next(const Applied& applied, const Plan& plan, std::uint64_t session);

struct Settled {
  Applied applied;    // what is in force now
  bool clear = false; // the caller must still call Clear
  bool notice = false;  // the block the user relies on is not (fully) in force
};

// The bookkeeping after `call` for `plan` returned `ok`. A failed Apply keeps
// the rules that were in force (the backends promise it) and the next sync
// tries again; only when no block is wanted are they cleared, as the user
// asked for less than before.
Settled Settle(const Applied& applied, const Plan& plan, std::uint64_t session, Call call, bool ok);

}  // namespace qorv::killswitch
