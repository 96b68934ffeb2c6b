/*
 * Builds nftables batches as plain text and leaves running them to the caller. ApplyScript creates
 * and empties the table, then appends rules through Script, which puts the table's name before
 * each one. Within a chain the first accept or drop that matches settles the packet, so the order
 * of the calls is the policy itself. The helpers turn numbers, addresses and lists into nft
 * syntax.
 */
#include "killswitch/nft_rules.h"

#include <cstdio>

#include "killswitch/address.h"

namespace qorv::killswitch::nft {
namespace {

std::string Hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

std::string V4Text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

// Writes all eight groups without shortening runs of zeros, so fe80:: comes out as
// fe80:0:0:0:0:0:0:0, which nft reads as the same address.
std::string V6Text(const Bytes16& b) {
  std::string s;
  char g[8];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(g, sizeof g, "%x", (b[static_cast<std::size_t>(2 * i)] << 8) | b[static_cast<std::size_t>(2 * i + 1)]);
    if (i) s += ':';
    s += g;
  }
  return s;
}

// Counts the leading one bits, so the mask must be contiguous: 0xFFF00000 gives 12.
int PrefixLength(std::uint32_t mask) {
  int n = 0;
  while (mask & 0x80000000u) {
    ++n;
    mask <<= 1;
  }
  return n;
}

// The list should not be empty, since nft has no use for an empty set here; the DNS code checks
// for that before calling.
std::string Set(const std::vector<std::string>& items) {
  std::string s = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + " }";
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

class Script {
 public:
  explicit Script(const Names& n) : prefix_("add rule inet " + n.table + " ") {}
  void Rule(const char* chain, const std::string& body) { text_ += prefix_ + chain + " " + body + "\n"; }
  void Line(const std::string& line) { text_ += line + "\n"; }
  // Moves the text out, so this is the last call on a Script.
  std::string Take() { return std::move(text_); }

 private:
  std::string prefix_;
  std::string text_;
};

}  // namespace

std::string ApplyScript(const Rules& rules, const Names& names) {
  Script s(names);
  const std::string t = "inet " + names.table;
  const std::string tun = Quoted(names.tunnel);
  const std::string marks = Set({Hex(kBypassMark), Hex(kOwnMark)});
  // Adding a table that already exists with the same flags changes nothing, while flushing a
  // missing one fails; adding first makes the batch work on the first call and on later ones. The
  // flush removes rules but keeps chains, which the loop below then adds again harmlessly.
  s.Line("add table " + t + " { flags owner; }");
  s.Line("flush table " + t);
  for (const char* hook : {"output", "input", "forward"}) {
    s.Line(std::string("add chain ") + t + " " + hook + " { type filter hook " + hook +
           " priority filter; policy accept; }");
  }

  // Loopback and the program itself: outbound by the socket's mark, which the
  // connection remembers so that replies and related errors come back in.
  s.Rule("output", "oifname \"lo\" accept");
  s.Rule("input", "iifname \"lo\" accept");
  s.Rule("output", "meta mark " + marks + " ct mark set meta mark accept");
  s.Rule("input", "ct mark " + marks + " accept");

  if (rules.FiltersDNS()) {
    std::vector<std::string> v4, v6;
    for (const std::string& text : rules.DNS) {
      auto a = ParseAddress(text);
      // An entry that does not parse gets no accept rule, but the drops below still apply, so a
      // list of only bad entries closes port 53.
      if (!a) continue;
      (a->v6 ? v6 : v4).push_back(a->v6 ? V6Text(a->v6bytes) : V4Text(a->v4));
    }
    const std::string dns = "meta l4proto { tcp, udp } th";
    if (!v4.empty()) {
      s.Rule("output", "oifname " + tun + " ip daddr " + Set(v4) + " " + dns + " dport 53 accept");
      s.Rule("input", "iifname " + tun + " ip saddr " + Set(v4) + " " + dns + " sport 53 accept");
    }
    if (!v6.empty()) {
      s.Rule("output", "oifname " + tun + " ip6 daddr " + Set(v6) + " " + dns + " dport 53 accept");
      s.Rule("input", "iifname " + tun + " ip6 saddr " + Set(v6) + " " + dns + " sport 53 accept");
    }
    // These drops stand before the tunnel's accepts, so a query to an unlisted server is stopped
    // even inside the tunnel.
    s.Rule("output", dns + " dport 53 drop");
    s.Rule("input", dns + " sport 53 drop");
    s.Rule("forward", dns + " dport 53 drop");
  }
  // Without BlockAll the chains end here, and whatever matched no rule falls to their accept
  // policy.
  if (!rules.BlockAll) return s.Take();

  s.Rule("output", "oifname " + tun + " accept");
  s.Rule("input", "iifname " + tun + " accept");
  s.Rule("forward", "oifname " + tun + " accept");
  s.Rule("forward", "iifname " + tun + " accept");

  // DHCP for both families: the client's broadcast or multicast requests and the answers to its
  // port, without which a blocked machine could not obtain an address.
  s.Rule("output", "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept");
  s.Rule("input", "udp sport 67 udp dport 68 accept");
  s.Rule("output", "ip6 saddr fe80::/10 ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 accept");
  s.Rule("input", "ip6 saddr fe80::/10 ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept");

  // IPv6 has no ARP; router and neighbour discovery run over ICMPv6, so dropping them would cut
  // off even permitted IPv6 peers on the link.
  s.Rule("output", "ip6 daddr ff02::2 icmpv6 type nd-router-solicit icmpv6 code 0 accept");
  s.Rule("input", "ip6 saddr fe80::/10 icmpv6 type nd-router-advert icmpv6 code 0 accept");
  s.Rule("output", "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
  s.Rule("input", "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept");
  s.Rule("input", "ip6 saddr fe80::/10 icmpv6 type nd-redirect icmpv6 code 0 accept");

  if (rules.PermitLAN) {
    std::vector<std::string> v4, v6;
    for (const V4Range& r : PrivateV4()) v4.push_back(V4Text(r.address) + "/" + std::to_string(PrefixLength(r.mask)));
    for (const V6Range& r : PrivateV6()) v6.push_back(V6Text(r.prefix) + "/" + std::to_string(r.length));
    s.Rule("output", "ip daddr " + Set(v4) + " accept");
    s.Rule("output", "ip6 daddr " + Set(v6) + " accept");
    s.Rule("input", "ip saddr " + Set(v4) + " accept");
    s.Rule("input", "ip6 saddr " + Set(v6) + " accept");
    // Both ends must be private, so the permit does not let a local machine reach the internet
    // through this one.
    s.Rule("forward", "ip saddr " + Set(v4) + " ip daddr " + Set(v4) + " accept");
    s.Rule("forward", "ip6 saddr " + Set(v6) + " ip6 daddr " + Set(v6) + " accept");
  }
  // The chains' policy is accept, so these closing drops are what makes the block, and they must
  // remain last.
  for (const char* chain : {"output", "input", "forward"}) s.Rule(chain, "drop");
  return s.Take();
}

std::string ClearScript(const Names& names) { return "delete table inet " + names.table + "\n"; }

}  // namespace qorv::killswitch::nft
