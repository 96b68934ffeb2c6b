// The firewall states of the connection as a table, and the bookkeeping of
// what is in force across applies that succeed and fail.
#include <gtest/gtest.h>

#include "killswitch/plan.h"

namespace qorv::killswitch {
namespace {

// One expected outcome per situation. There is no field for the local-network permit because the
// loop below expects it to equal blockAll. lanResolver comes last with a default, so only the rows
// with a local resolver have to name it.
struct Want {
  State state;
  std::vector<std::string> dns;
  bool blockAll, blockDNS;
  bool lanResolver = false;
};

// Builds a situation from a status word. "error" and "connected" each set one flag, and any other
// word, such as "connecting", leaves both false. A session exists only when the status is
// "connected" and a DNS server is given, so a connected row without one would count as having no
// session.
Situation Make(bool killSwitch, bool dnsProtection, const char* status, bool wanted, std::string dns = "",
               bool released = false) {
  Situation s;
  s.killSwitch = killSwitch;
  s.dnsProtection = dnsProtection;
  s.wanted = wanted;
  s.error = std::string(status) == "error";
  s.connected = std::string(status) == "connected";
  // This must run before the next line moves dns away, since afterwards its content is unspecified
  // and the emptiness test would mean nothing.
  s.hasSession = s.connected && !dns.empty();
  s.sessionDNS = std::move(dns);
  s.released = released;
  return s;
}

// Runs PlanFor over the combinations of settings, status and resolver. The rows cover both halves
// of the block condition: wanted alone, and an error that was not released.
TEST(Plan, FirewallStates) {
  struct Case {
    const char* name;
    Situation in;
    Want want;
  };
  // Trace of "failed keeps blocking": wanted is false, but error is true and released is false, so
  // block is true. No session means no server to name, yet BlockDNS is still true because blocking
  // alone is enough for it. With released set, the same row falls to kNone and no rules.
  const std::vector<Case> cases = {
      // Kill switch on, DNS protection on.
      {"idle", Make(true, true, "disconnected", false), {State::kNone, {}, false, false}},
      {"connecting blocks and closes port 53", Make(true, true, "connecting", true),
       {State::kBlock, {}, true, true}},
      {"connected lets the tunnel's DNS through", Make(true, true, "connected", true, "1.1.1.1"),
       {State::kBlock, {"1.1.1.1"}, true, true}},
      {"reconnecting after a loss", Make(true, true, "connecting", true), {State::kBlock, {}, true, true}},
      {"failed keeps blocking", Make(true, true, "error", false), {State::kBlock, {}, true, true}},
      {"released after failure", Make(true, true, "error", false, "", true), {State::kNone, {}, false, false}},
      {"a release does not outlive a new connect", Make(true, true, "connecting", true, "", true),
       {State::kBlock, {}, true, true}},
      {"disconnected by the user", Make(true, true, "disconnected", false), {State::kNone, {}, false, false}},
      {"IPv6 tunnel DNS", Make(true, true, "connected", true, "2606:4700::1111"),
       {State::kBlock, {"2606:4700::1111"}, true, true}},
      // Kill switch on, DNS protection off: the LAN (and its resolver) stays open.
      {"connecting without DNS protection", Make(true, false, "connecting", true), {State::kBlock, {}, true, false}},
      {"connected without DNS protection", Make(true, false, "connected", true, "1.1.1.1"),
       {State::kBlock, {}, true, false}},
      // Kill switch off.
      {"dns only while connected", Make(false, true, "connected", true, "1.1.1.1"),
       {State::kDNS, {"1.1.1.1"}, false, true}},
      {"nothing while connecting", Make(false, true, "connecting", true), {State::kNone, {}, false, false}},
      {"nothing after a failure", Make(false, true, "error", false), {State::kNone, {}, false, false}},
      {"nothing without protection", Make(false, false, "connected", true, "1.1.1.1"),
       {State::kNone, {}, false, false}},
      // A resolver on the local network or this machine is answered outside
      // the tunnel: no filter pretends to protect its queries.
      {"LAN resolver, kill switch off", Make(false, true, "connected", true, "192.168.1.1"),
       {State::kNone, {}, false, false, true}},
      {"LAN resolver, kill switch on", Make(true, true, "connected", true, "192.168.1.1"),
       {State::kBlock, {}, true, false, true}},
      {"mapped LAN resolver", Make(false, true, "connected", true, "::ffff:10.0.0.1"),
       {State::kNone, {}, false, false, true}},
      {"loopback resolver", Make(false, true, "connected", true, "127.0.0.53"),
       {State::kNone, {}, false, false, true}},
      {"a DNS name cannot be filtered", Make(false, true, "connected", true, "dns.example"),
       {State::kNone, {}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan p = PlanFor(c.in);
    // Compared as text so that a failure prints "dns" or "block" instead of an enum value.
    EXPECT_EQ(StateText(p.state), StateText(c.want.state));
    EXPECT_EQ(p.rules.DNS, c.want.dns);
    EXPECT_EQ(p.rules.BlockAll, c.want.blockAll);
    EXPECT_EQ(p.rules.PermitLAN, c.want.blockAll);  // the LAN is always reachable while blocking
    EXPECT_EQ(p.rules.BlockDNS, c.want.blockDNS);
    EXPECT_EQ(p.lanResolver, c.want.lanResolver);
  }
}

// Make cannot produce this combination with a DNS server, so hasSession is cleared by hand.
// PlanFor needs both flags before it names a server. The server is therefore left out, while port
// 53 stays closed because wanted and the kill switch still block.
TEST(Plan, ConnectedStatusWithoutSessionIsNoSession) {
  Situation s = Make(true, true, "connected", true, "1.1.1.1");
  s.hasSession = false;
  const Plan p = PlanFor(s);
  EXPECT_TRUE(p.rules.DNS.empty());
  EXPECT_TRUE(p.rules.BlockDNS);
}

// The plan PlanFor gives while blocking with DNS protection. Rules is filled by position: servers,
// BlockAll, PermitLAN, BlockDNS. A change in that order would silently alter what the tests below
// ask for.
Plan BlockPlan(std::vector<std::string> dns) {
  Plan p;
  p.state = State::kBlock;
  p.rules = Rules{std::move(dns), true, true, true};
  return p;
}

// Next looks at state and rules first, and at the session only when both are equal. The fixtures
// stand for the three starting points: nothing applied, a block without a tunnel (session 0), and
// a block with the tunnel's DNS server (session 7).
TEST(Plan, NextCall) {
  const Plan none{};
  Plan dns;
  dns.state = State::kDNS;
  dns.rules.DNS = {"1.1.1.1"};
  dns.rules.BlockDNS = true;
  const Applied nothing{};
  const Applied blocking{State::kBlock, BlockPlan({}).rules, 0};
  const Applied connected{State::kBlock, BlockPlan({"1.1.1.1"}).rules, 7};
  struct Case {
    const char* name;
    Applied applied;
    Plan plan;
    std::uint64_t session;
    Call want;
  };
  // Going from session 3 to 4 with nothing in force needs no call, as there are no rules tied to
  // an adapter. Going from 7 to 8 with an unchanged block does need one. A move from block to DNS
  // only is a kApply as well, because kClear is chosen only when the wanted state is kNone.
  const std::vector<Case> cases = {
      {"nothing to nothing", nothing, none, 0, Call::kNothing},
      {"nothing for another session is still nothing", Applied{State::kNone, {}, 3}, none, 4, Call::kNothing},
      {"first block", nothing, BlockPlan({}), 0, Call::kApply},
      {"same block", blocking, BlockPlan({}), 0, Call::kNothing},
      {"tunnel up adds its DNS", blocking, BlockPlan({"1.1.1.1"}), 7, Call::kApply},
      {"same rules, same session", connected, BlockPlan({"1.1.1.1"}), 7, Call::kNothing},
      {"same rules, new session (new adapter)", connected, BlockPlan({"1.1.1.1"}), 8, Call::kApply},
      {"block lifted", connected, none, 0, Call::kClear},
      {"kill switch off while connected", connected, dns, 7, Call::kApply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Next(c.applied, c.plan, c.session), c.want);
  }
}

// Covers each branch of Settle. The result depends on ok only for kApply; for kClear and kNothing
// it is not read.
TEST(Plan, SettleKeepsAWorkingBlockWhenTheSwapFails) {
  const Applied connected{State::kBlock, BlockPlan({"1.1.1.1"}).rules, 7};
  Plan dns;
  dns.state = State::kDNS;
  dns.rules.DNS = {"1.1.1.1"};
  dns.rules.BlockDNS = true;
  struct Case {
    const char* name;
    Applied before;
    Plan plan;
    std::uint64_t session;
    Call call;
    bool ok;
    // Compared as a whole, session included. A failed swap must therefore keep session 7 even
    // though the call was made for session 0.
    Applied after;
    bool clear, notice;
  };
  // When the DNS-only apply fails, the record already says kNone for session 7 while clear is
  // true: the caller still has to make that call for the record to hold. A failed first block
  // gives notice without clear, since nothing was in force before.
  const std::vector<Case> cases = {
      {"apply succeeds", Applied{}, BlockPlan({}), 0, Call::kApply, true, Applied{State::kBlock, BlockPlan({}).rules, 0},
       false, false},
      {"reconnect swap fails: the old block stays", connected, BlockPlan({}), 0, Call::kApply, false, connected, false,
       true},
      {"first block fails: nothing is in force, and the View says so", Applied{}, BlockPlan({}), 0, Call::kApply, false,
       Applied{}, false, true},
      {"dns-only swap fails: cleared as asked", connected, dns, 7, Call::kApply, false, Applied{State::kNone, {}, 7},
       true, false},
      {"clear", connected, Plan{}, 0, Call::kClear, true, Applied{}, false, false},
      {"nothing to do", connected, BlockPlan({"1.1.1.1"}), 7, Call::kNothing, true, connected, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settled s = Settle(c.before, c.plan, c.session, c.call, c.ok);
    EXPECT_EQ(s.applied, c.after);
    EXPECT_EQ(s.clear, c.clear);
    EXPECT_EQ(s.notice, c.notice);
  }
  // The failed swap is tried again at the next sync, since what is in force
  // still differs from what is wanted.
  const Settled failed = Settle(connected, BlockPlan({}), 0, Call::kApply, false);
  EXPECT_EQ(Next(failed.applied, BlockPlan({}), 0), Call::kApply);
}

TEST(Plan, LocalNetwork) {
  for (const char* a : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1", "224.0.0.251",
                        "fe80::1", "fd00::53", "ff02::fb", "::ffff:192.168.1.1", "127.0.0.1", "::1"}) {
    EXPECT_TRUE(IsLocalNetwork(a)) << a;
  }
  // The last three are no plain addresses: one with a zone suffix, a host name and an empty
  // string. ParseAddress must give nothing for them, which IsLocalNetwork turns into false.
  for (const char* a : {"1.1.1.1", "172.32.0.1", "172.15.255.255", "8.8.8.8", "2001:4860:4860::8888", "::ffff:8.8.8.8",
                        "fe80::1%eth0", "example.com", ""}) {
    EXPECT_FALSE(IsLocalNetwork(a)) << a;
  }
}

}  // namespace
}  // namespace qorv::killswitch
