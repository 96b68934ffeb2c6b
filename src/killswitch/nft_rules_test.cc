// The nftables batch as data: what each rule set lets through is proven in
// namespaces (linux/nft_firewall_test.cc and the leak suite); here, the
// properties that the order of rules must keep.
#include <gtest/gtest.h>

#include "killswitch/nft_rules.h"

namespace qorv::killswitch::nft {
namespace {

std::vector<std::string> Chain(const std::string& script, const std::string& chain) {
  std::vector<std::string> out;
  const std::string prefix = "add rule inet qorv " + chain + " ";
  std::size_t at = 0;
  while (at < script.size()) {
    const std::size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return out;
}

std::size_t IndexOf(const std::vector<std::string>& rules, std::string_view part) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].find(part) != std::string::npos) return i;
  }
  return rules.size();
}

TEST(NftRules, BlockOrder) {
  const std::string s = ApplyScript(Rules{{"1.1.1.1", "2606:4700::1111"}, true, true, true});
  // One batch that keeps the table owned and starts from an empty table.
  EXPECT_TRUE(s.starts_with("add table inet qorv { flags owner; }\nflush table inet qorv\n"));
  EXPECT_EQ(s.find("established"), std::string::npos);
  EXPECT_EQ(s.find("skuid"), std::string::npos);  // never "any process of root"

  const auto out = Chain(s, "output");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "drop");
  const std::size_t own = IndexOf(out, "meta mark { 0x5156, 0x5157 } ct mark set meta mark accept");
  const std::size_t allow = IndexOf(out, "oifname \"Qorv\" ip daddr { 1.1.1.1 } meta l4proto { tcp, udp } th dport 53 accept");
  const std::size_t allow6 = IndexOf(out, "ip6 daddr { 2606:4700:0:0:0:0:0:1111 }");
  const std::size_t dnsDrop = IndexOf(out, "th dport 53 drop");
  const std::size_t tunnel = IndexOf(out, "oifname \"Qorv\" accept");
  const std::size_t lan = IndexOf(out, "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept");
  ASSERT_LT(lan, out.size());
  // The program beats the DNS filter; the allowed servers beat the DNS drop,
  // which beats the tunnel and the LAN (a LAN resolver stays closed).
  EXPECT_LT(own, dnsDrop);
  EXPECT_LT(allow, dnsDrop);
  EXPECT_LT(allow6, dnsDrop);
  EXPECT_LT(dnsDrop, tunnel);
  EXPECT_LT(dnsDrop, lan);

  const auto in = Chain(s, "input");
  EXPECT_EQ(in.back(), "drop");
  EXPECT_LT(IndexOf(in, "ct mark { 0x5156, 0x5157 } accept"), IndexOf(in, "th sport 53 drop"));
  EXPECT_EQ(Chain(s, "forward").back(), "drop");
}

TEST(NftRules, DnsOnlyHasNoDrop) {
  const std::string s = ApplyScript(Rules{{"1.1.1.1"}, false, false, true});
  for (const char* chain : {"output", "input", "forward"}) {
    const auto rules = Chain(s, chain);
    for (const std::string& r : rules) {
      EXPECT_TRUE(r.find("53") != std::string::npos || r.find("mark") != std::string::npos ||
                  r.find("\"lo\"") != std::string::npos)
          << chain << ": " << r;
    }
  }
  // Without DNS protection or block nothing but the program's own permits.
  EXPECT_EQ(ApplyScript(Rules{}).find("53"), std::string::npos);
}

TEST(NftRules, NamesAreParameters) {
  const std::string s = ApplyScript(Rules{{}, true, true, false}, Names{"qorv_test", "tun9"});
  EXPECT_NE(s.find("add rule inet qorv_test output oifname \"tun9\" accept"), std::string::npos);
  EXPECT_EQ(ClearScript(Names{"qorv_test", "tun9"}), "delete table inet qorv_test\n");
}

}  // namespace
}  // namespace qorv::killswitch::nft
