/*
 * Checks how user settings change a service config: domain exclusions, geo data clean-up,
 * application split and connection evasion. Two tests call the text helpers directly; the others
 * run a whole config through the build step and compare exact JSON, so member order and rule order
 * are part of what is tested. Expected rule lists begin with the client's own probe route, and the
 * rules under test follow it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/under_wine.h"

#include "coreconf/coreconf.h"
#include "coreconf/test_util.h"

namespace qorv::coreconf {
namespace {

using namespace testing;  // NOLINT
using json::Value;

// Needs a config with a routing section and rules, because the pointers from Find are used
// unchecked.
std::string Rules(const Value& out) { return out.Find("routing")->Find("rules")->Dump(); }

// The rule expected ahead of all others in a built config. It ties the probe inbound to the proxy,
// so neither exclusions nor split rules can divert a probe.
constexpr std::string_view kProbeRoute = R"({"type":"field","inboundTag":["qorvs-probe-in"],"outboundTag":"proxy"})";

TEST(NormalizeDomain, Table) {
  // A DNS label may have at most 63 characters, so these two sit on either side of the limit.
  const std::string long63(63, 'a'), long64(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {" *.Example.COM. ", "example.com"},
      {"example.com", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"Straße.de", "xn--strae-oqa.de"},  // non-transitional: ß stays a letter of its own
      {long63 + ".com", long63 + ".com"},
      {long64 + ".com", ""},
      {"-bad.example", ""},
      {"bad-.example", ""},
      {"192.168.1.1", ""},
      {"example.com/path", ""},
      {"example.com:443", ""},
      {"a..b", ""},
      {"*.", ""},
      {"", ""},
      {"under_score.example", ""},
      {"sp ace.example", ""},
      {"full．stop.example", "full.stop.example"},
      {std::string(254, 'a'), ""},
  };
  for (const auto& [in, want] : cases) {
    // Wine's IdnToAscii refuses "bücher" and maps ß to "ss"; what Windows
    // itself answers for these is not verified here.
    const bool ascii = std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && base::UnderWine()) continue;
    EXPECT_EQ(NormalizeDomain(in), want) << in;
  }
}

// Covers both duplicate cases: "tool" repeats the lower-case spelling of "Tool.exe", and
// "C:/Apps/Other.exe" equals the earlier backslash path once its slashes are turned. "x.Exe" keeps
// its extension because only two spellings of it are stripped.
TEST(AppMatchers, NamesAndPaths) {
  EXPECT_EQ(AppMatchers({"Tool.exe", " C:\\Apps\\Other.exe ", "tool", ".exe", "  ", "App.EXE", "x.Exe",
                         "/usr/bin/App", "C:/Apps/Other.exe"}),
            (std::vector<std::string>{"Tool", "tool", "C:/Apps/Other.exe", "App", "app", "x.Exe", "x.exe",
                                      "/usr/bin/App"}));
  // Entries that reduce to nothing leave an empty list, which WithAppSplit reports as an error
  // when splitting is on.
  EXPECT_TRUE(AppMatchers({".exe", ".EXE", " "}).empty());
}

TEST(RoutingProfiles, CustomExclusionsReplaceTheServiceRules) {
  Settings s;
  // The first two entries normalise to the same domain, so three inputs give two matchers.
  s.domains = {" *.Example.COM. ", "example.com", "other.org"};
  const std::string config =
      ConfigWith(kVless, R"("routing":{"domainStrategy":"IPOnDemand","rules":[{"ip":["8.8.8.8"],"outboundTag":"proxy"}]})");
  Prepared p;
  Value out = Build(config, Options(s), &p);
  EXPECT_EQ(p.profile, "custom_exclusions");
  // The service's IPOnDemand strategy and its IP rule are both gone, because the routing section
  // is replaced as a whole and not merged.
  EXPECT_EQ(out.Find("routing")->Dump(),
            R"({"domainStrategy":"AsIs","rules":[)" + std::string(kProbeRoute) +
                R"(,{"type":"field","domain":["domain:example.com","domain:other.org"],"outboundTag":"qorvs-client-direct"}]})");
  EXPECT_EQ(out.Find("outbounds")->AsArray().back().Dump(),
            R"({"tag":"qorvs-client-direct","protocol":"freedom","settings":{}})");
}

// With service rules on, the domain rule is inserted and the service's own strategy and rules
// survive behind it. The string "odd" is not a rule object and must still pass through unchanged.
TEST(RoutingProfiles, ServerRulesKeepTheServiceRulesBehindTheDomainRule) {
  Settings s;
  s.serviceRules = true;
  s.domains = {"example.com"};
  const std::string config = ConfigWith(
      std::string(kVless) + R"(,{"protocol":"blackhole","tag":"qorvs-client-direct"})",
      R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[{"ip":["8.8.8.8"],"outboundTag":"proxy"},"odd"]})");
  Value out = Build(config, Options(s));
  EXPECT_EQ(out.Find("routing")->Dump(),
            R"({"domainStrategy":"IPIfNonMatch","rules":[)" + std::string(kProbeRoute) +
                R"(,{"type":"field","domain":["domain:example.com"],"outboundTag":"qorvs-client-direct"},)"
                R"({"ip":["8.8.8.8"],"outboundTag":"proxy"},"odd"]})");
  EXPECT_EQ(out.Find("outbounds")->Size(), 2u);  // the existing direct tag is reused, whatever its protocol

  // With no domains left, the service rules follow the probe route with nothing in between.
  s.domains.clear();
  EXPECT_EQ(Rules(Build(config, Options(s))),
            "[" + std::string(kProbeRoute) + R"(,{"ip":["8.8.8.8"],"outboundTag":"proxy"},"odd"])");
}

// Eight rules go in and four survive: the third, fifth, seventh and eighth. The first, second and
// fourth lose their only geo list, and the sixth has no condition to begin with.
TEST(GeoRules, WithoutGeoDataUnsupportedConditionsDropTheirRule) {
  const std::string rules = R"("routing":{"rules":[
      {"type":"field","domain":["geosite:netflix"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:ru"],"network":"tcp,udp","outboundTag":"direct"},
      {"type":"field","ip":["geoip:private","geoip:cn","10.9.0.0/16"],"outboundTag":"direct"},
      {"type":"field","ip":["!geoip:private"],"outboundTag":"proxy"},
      {"type":"field","domain":[" GeoSite:Private "],"port":"53","outboundTag":"direct"},
      {"type":"field","outboundTag":"direct"},
      {"type":"field","domain":[],"outboundTag":"direct"},
      {"type":"field","domain":["ext:my.dat:x","example.org"],"outboundTag":"direct"}]})";
  Settings s;
  s.serviceRules = true;
  Value out = Build(ConfigWith(kVless, rules), Options(s));
  const auto& got = out.Find("routing")->Find("rules")->AsArray();
  // The probe route, then the three rules that keep a condition of their own.
  ASSERT_EQ(got.size(), 5u) << Rules(out);
  const Value& ip = got[1];
  ASSERT_EQ(ip.Find("ip")->Size(), 19u);
  EXPECT_EQ(ip.Find("ip")->AsArray()[0].AsString(), "0.0.0.0/8");
  EXPECT_EQ(ip.Find("ip")->AsArray()[17].AsString(), "ff00::/8");
  EXPECT_EQ(ip.Find("ip")->AsArray()[18].AsString(), "10.9.0.0/16");
  const Value& site = got[2];
  // The token is recognised in spite of its spaces and capitals, and expands to the 15 private
  // site entries.
  ASSERT_EQ(site.Find("domain")->Size(), 15u);
  EXPECT_EQ(site.Find("domain")->AsArray()[14].AsString(), "regexp:^[^.]+$");
  // This list was empty on arrival, so it does not count as emptied by the clean-up and the rule
  // is kept.
  EXPECT_EQ(got[3].Dump(), R"({"type":"field","domain":[],"outboundTag":"direct"})");
  EXPECT_EQ(got[4].Dump(), R"({"type":"field","domain":["example.org"],"outboundTag":"direct"})");
  // The geoip:ru rule also had a network condition. Had just its ip list been removed, what
  // remained would send all TCP and UDP traffic directly, so the whole rule must be gone.
  for (const Value& r : got) EXPECT_NE(r.Find("network") ? r.Find("network")->AsString() : "", "tcp,udp");

  // With geo data files the same rules reach the core untouched.
  s.geoDataDir = "/var/geo";
  Value withGeo = Build(ConfigWith(kVless, rules), Options(s));
  // All eight rules remain, and the probe route makes nine.
  EXPECT_EQ(withGeo.Find("routing")->Find("rules")->Size(), 9u);
  EXPECT_NE(Rules(withGeo).find("geoip:ru"), std::string::npos);
}

TEST(GeoRules, DnsSectionAndDataOutsideTheRules) {
  Settings s;
  s.serviceRules = true;
  const std::string unsupported =
      R"("dns":{"servers":["8.8.8.8",{"address":"1.1.1.1","domains":["geosite:cn"]}]})";
  const std::string privateOnly =
      R"("dns":{"servers":["8.8.8.8",{"address":"192.168.1.1","domains":["geosite:private"]}]})";
  // A DNS server whose domain list needs missing geo data is removed as a whole, while the plain
  // server beside it stays.
  EXPECT_EQ(Build(ConfigWith(kVless, unsupported), Options(s)).Find("dns")->Dump(), R"({"servers":["8.8.8.8"]})");
  Value inlined = Build(ConfigWith(kVless, privateOnly), Options(s));
  EXPECT_EQ(inlined.Find("dns")->Find("servers")->AsArray()[1].Find("domains")->Size(), 15u);
  // A credential that merely looks like a geo token is data, not a rule.
  const std::string password = R"({"protocol":"trojan","settings":{"address":"t.example","port":443,"password":"ext:x"}})";
  // "ext:x" has the form of a geo token, so a check that walked the whole config, outbounds
  // included, would refuse this one.
  EXPECT_EQ(FailureOf(ConfigWith(password), Options(s)), "ok");
  EXPECT_EQ(FailureOf(ConfigWith(password), Options()), "ok");
}

TEST(AppSplit, ExcludeAndOnly) {
  Settings s;
  s.serviceRules = true;
  s.splitEnabled = true;
  // A name and a path together, since the name gives two matchers and the path just one.
  s.splitApps = {"Tool.exe", "C:\\Apps\\Other.exe"};
  const std::string config = ConfigWith(kVless, R"("routing":{"rules":[{"ip":["8.8.8.8"],"outboundTag":"proxy"}]})");
  const std::string service = R"({"ip":["8.8.8.8"],"outboundTag":"proxy"})";
  const std::string process = R"("process":["Tool","tool","C:/Apps/Other.exe"])";

  // The process rule stands before the service rule here, so the listed applications go out
  // directly even to 8.8.8.8.
  s.splitMode = "exclude";
  EXPECT_EQ(Rules(Build(config, Options(s))), "[" + std::string(kProbeRoute) + R"(,{"type":"field",)" + process +
                                                  R"(,"outboundTag":"qorvs-client-direct"},)" + service + "]");
  // Here the service rule comes first, then the listed applications go to the proxy, and the
  // closing rule sends the rest directly.
  s.splitMode = "only";
  EXPECT_EQ(Rules(Build(config, Options(s))),
            "[" + std::string(kProbeRoute) + "," + service + R"(,{"type":"field",)" + process +
                R"(,"outboundTag":"proxy"},{"type":"field","network":"tcp,udp","outboundTag":"qorvs-client-direct"}])");

  // A blank entry would be an error if splitting were on, so this also shows that the list is not
  // examined when it is off.
  s.splitEnabled = false;
  s.splitApps = {" "};
  EXPECT_EQ(Rules(Build(config, Options(s))), "[" + std::string(kProbeRoute) + "," + service + "]");
}

TEST(ConnectionEvasion, FragmentRangesAndNoise) {
  struct Case {
    int length, interval;
    // The cases take both limits and a value beyond each. In {0, 0} the length falls back to 50,
    // but the interval stays 0 because its range starts there.
    std::string wantLength, wantInterval;
  } cases[] = {{50, 10, "50-50", "10-10"}, {0, 0, "50-50", "0-0"}, {1500, 1000, "1500-1500", "1000-1000"},
               {1501, 1001, "50-50", "10-10"}, {-3, -1, "50-50", "10-10"}};
  for (const Case& c : cases) {
    Settings s;
    s.fragment = true;
    s.fragmentLength = c.length;
    s.fragmentInterval = c.interval;
    Value out = Build(ConfigWith(kVless), Options(s));
    const Value& transport = out.Find("outbounds")->AsArray().back();
    EXPECT_EQ(transport.Dump(), R"({"tag":"qorvs-client-transport","protocol":"freedom","settings":{"domainStrategy":"AsIs",)"
                                R"("fragment":{"packets":"tlshello","length":")" + c.wantLength +
                                    R"(","interval":")" + c.wantInterval + R"("}}})");
  }
  // Noise without fragment: the settings must hold no fragment member, and the first outbound must
  // still be pointed at the transport.
  Settings noise;
  noise.noise = true;
  Value out = Build(ConfigWith(kVless), Options(noise));
  EXPECT_EQ(out.Find("outbounds")->AsArray().back().Find("settings")->Dump(),
            R"({"domainStrategy":"AsIs","noises":[{"type":"rand","packet":"10-20","delay":"10-16","applyTo":"ip"}]})");
  EXPECT_EQ(out.Find("outbounds")->AsArray()[0].Find("streamSettings")->Find("sockopt")->Dump(),
            R"({"dialerProxy":"qorvs-client-transport"})");
}

// The tag qorvs-client-transport is already taken, so the new outbound gets the suffix "-2". The
// finished chain runs from the proxy through the new transport to "hop".
TEST(ConnectionEvasion, ContinuesAnExistingDialerChain) {
  Settings s;
  s.fragment = true;
  const std::string config = ConfigWith(
      R"({"protocol":"vless","tag":"proxy","streamSettings":{"sockopt":{"dialerProxy":"hop","mark":1}}},)"
      R"({"protocol":"socks","tag":"hop"},{"protocol":"freedom","tag":"qorvs-client-transport"})");
  Value out = Build(config, Options(s));
  const auto& outs = out.Find("outbounds")->AsArray();
  ASSERT_EQ(outs.size(), 4u);
  // Only the dialerProxy value changes; the unrelated mark setting beside it must survive.
  EXPECT_EQ(outs[0].Find("streamSettings")->Dump(), R"({"sockopt":{"dialerProxy":"qorvs-client-transport-2","mark":1}})");
  EXPECT_EQ(outs[3].Find("tag")->AsString(), "qorvs-client-transport-2");
  // The proxy's former dialer moves to the transport, so the hop the service asked for is still
  // used.
  EXPECT_EQ(outs[3].Find("streamSettings")->Dump(), R"({"sockopt":{"dialerProxy":"hop"}})");
}

}  // namespace
}  // namespace qorv::coreconf
