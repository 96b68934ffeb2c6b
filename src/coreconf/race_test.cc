/*
 * Checks how several candidate configs are merged into one config in which they can race side by
 * side. The tests build candidates as JSON text, pair them with probe endpoints by position, then
 * parse the merged result and compare its tags, routes and DNS. Input position and slot are
 * separate numbers: ports and credentials follow the position, while tags count the accepted
 * candidates.
 */
#include <gtest/gtest.h>

#include "coreconf/coreconf.h"
#include "coreconf/test_util.h"

namespace qorv::coreconf {
namespace {

using namespace testing;  // NOLINT
using json::Value;

// The values derive from the index, so an expectation shows which probe was used: index 1 gives
// port 30001, user "u1" and password "p1".
std::vector<Probe> Probes(int n) {
  std::vector<Probe> out;
  for (int i = 0; i < n; ++i) out.push_back(Probe{30000 + i, "u" + std::to_string(i), "p" + std::to_string(i)});
  return out;
}

TEST(PrepareRace, RefusesWhenNothingCanRace) {
  const std::string ok = ConfigWith(kVless);
  // Three usable candidates with two probes are refused as a whole, not cut down to the first two.
  EXPECT_EQ(PrepareRace({ok, ok, ok}, Probes(2), Options()).error().Code(), "auto_no_supported_profiles");
  EXPECT_EQ(PrepareRace({}, {}, Options()).error().Code(), "auto_no_supported_profiles");
  // A JSON null has no outbounds and a lone freedom outbound is not a proxy, so neither candidate
  // can fill a slot.
  EXPECT_EQ(PrepareRace({"null", ConfigWith(R"({"protocol":"freedom"})")}, Probes(2), Options()).error().Code(),
            "auto_no_supported_profiles");
}

TEST(PrepareRace, SlotsCountOnlyAcceptedCandidates) {
  // The proxy sits at outbound 1 and dials through outbound 0, so both the route target and the
  // dialerProxy reference must follow the renaming of tags.
  const std::string second = ConfigWith(
      R"({"protocol":"freedom","tag":"direct"},{"protocol":"trojan","tag":"p","settings":{"address":"t.example","port":1},)"
      R"("streamSettings":{"sockopt":{"dialerProxy":"direct"}}})",
      R"("routing":{"rules":[{"ip":["1.2.3.4"],"outboundTag":"direct"}]},"env":{"A":"1"},)"
      R"("dns":{"servers":["8.8.8.8"],"hosts":{"same.example":"1.1.1.1","one.example":"9.9.9.9"}})");
  const std::string third = ConfigWith(kVless, R"("dns":{"servers":["9.9.9.9"],"hosts":{"same.example":"2.2.2.2"}})");
  Settings s;
  s.serviceRules = true;
  s.splitEnabled = true;
  s.splitApps = {"App.exe"};
  s.geoDataDir = "/geo";
  auto race = PrepareRace({"{not json", second, third}, Probes(3), Options(s));
  ASSERT_TRUE(race.has_value()) << race.error().Text();
  // Candidate 0 does not parse, so candidate 1 takes slot 0: its inbound is tagged auto-0-in but
  // keeps port 30001 and user u1.
  EXPECT_EQ(race->accepted, (std::vector<int>{1, 2}));
  EXPECT_EQ(race->json.find('\n'), std::string::npos);
  Value out = Json(race->json);

  std::vector<std::string> keys;
  for (const auto& m : out.AsObject()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "inbounds", "outbounds", "routing", "dns"}));
  EXPECT_EQ(out.Find("log")->Dump(), R"({"loglevel":"none","access":"none","error":"none"})");
  EXPECT_EQ(out.Find("inbounds")->Dump(),
            R"([{"tag":"auto-0-in","listen":"127.0.0.1","port":30001,"protocol":"http","settings":{"accounts":[{"user":"u1","pass":"p1"}]}},)"
            R"({"tag":"auto-1-in","listen":"127.0.0.1","port":30002,"protocol":"http","settings":{"accounts":[{"user":"u2","pass":"p2"}]}}])");
  EXPECT_EQ(out.Find("routing")->Dump(),
            R"({"domainStrategy":"AsIs","rules":[{"type":"field","inboundTag":["auto-0-in"],"outboundTag":"auto-0-out-1"},)"
            R"({"type":"field","inboundTag":["auto-1-in"],"outboundTag":"auto-1-out-0"}]})");
  const auto& outs = out.Find("outbounds")->AsArray();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].Find("tag")->AsString(), "auto-0-out-0");
  EXPECT_EQ(outs[1].Find("tag")->AsString(), "auto-0-out-1");
  EXPECT_EQ(outs[1].Find("streamSettings")->Find("sockopt")->Find("dialerProxy")->AsString(), "auto-0-out-0");
  EXPECT_EQ(outs[2].Find("tag")->AsString(), "auto-1-out-0");
  // No direct outbound was added: split tunnelling is off in a race.
  EXPECT_EQ(race->json.find("process"), std::string::npos);
  EXPECT_EQ(race->json.find("qorvs-client-direct"), std::string::npos);
  EXPECT_EQ(race->json.find("windows-tun"), std::string::npos);
  EXPECT_EQ(race->json.find("1.2.3.4"), std::string::npos);
  // The server list is that of the first accepted config. Hosts are merged, and a later value
  // replaces an earlier one in place, so same.example ends as 2.2.2.2.
  EXPECT_EQ(out.Find("dns")->Dump(),
            R"({"servers":["8.8.8.8"],"hosts":{"same.example":"2.2.2.2","one.example":"9.9.9.9"}})");
}

TEST(PrepareRace, EachSlotHasItsOwnTransport) {
  Settings s;
  s.fragment = true;
  const std::string untagged = ConfigWith(R"({"protocol":"vless","settings":{"address":"a.example","port":1}})");
  auto race = PrepareRace({untagged, untagged}, Probes(2), Options(s));
  ASSERT_TRUE(race.has_value());
  Value out = Json(race->json);
  const auto& outs = out.Find("outbounds")->AsArray();
  ASSERT_EQ(outs.size(), 4u);
  for (int slot = 0; slot < 2; ++slot) {
    // A slot adds two outbounds, the proxy and then its transport, so slot 1 is found at indexes 2
    // and 3.
    const Value& proxy = outs[static_cast<std::size_t>(slot * 2)];
    const std::string prefix = "auto-" + std::to_string(slot) + "-out-";
    EXPECT_EQ(proxy.Find("tag")->AsString(), prefix + "0");
    EXPECT_EQ(proxy.Find("streamSettings")->Find("sockopt")->Find("dialerProxy")->AsString(), prefix + "1");
    EXPECT_EQ(outs[static_cast<std::size_t>(slot * 2 + 1)].Find("settings")->Find("fragment")->Find("length")->AsString(),
              "50-50");
  }
  EXPECT_EQ(out.Find("dns")->Dump(), R"({"servers":["1.1.1.1"]})");
}

}  // namespace
}  // namespace qorv::coreconf
