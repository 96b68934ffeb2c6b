/*
 * Checks what Prepare makes of a service's text: the sections it replaces, the parts it keeps, and
 * the failure texts it returns. Tests of the smaller functions for DNS addresses, node endpoints
 * and secrets sit beside them. Many tests are tables in which a row holds an input and the
 * expected result; the loop builds the config and compares. Where a dump is compared, the order of
 * members and the spelling of numbers count too.
 */
#include <gtest/gtest.h>

#include "coreconf/coreconf.h"
#include "coreconf/test_util.h"

namespace qorv::coreconf {
namespace {

using namespace testing;  // NOLINT
using json::Value;

constexpr std::string_view kFreedom = R"({"protocol":"freedom","tag":"direct"})";

// With serviceRules on, a direct outbound may stand before the proxy; with default settings the
// same list fails with core_config_has_no_proxy_outbound.
Settings ServerRules() {
  Settings s;
  s.serviceRules = true;
  return s;
}

TEST(PrepareFailures, EveryFailureTextIsReachable) {
  // Blank names do not count as applications, so this list is as good as empty.
  Settings split;
  split.splitEnabled = true;
  split.splitApps = {"  ", ""};
  Settings customDns;
  customDns.dnsMode = "custom";
  customDns.customDns = "dns.example.com";
  Settings domains;
  domains.domains = {"bad/domain"};
  // Service rules alone accept a direct outbound in first place, as the check after the loop
  // shows. With fragment on, the same config is refused.
  Settings evasion = ServerRules();
  evasion.fragment = true;
  const std::string vless(kVless);
  // JSON that parses but is no object gets the same text as broken JSON, and an outbounds member
  // that is no list counts as missing. An entry that is a bare string, such as "vless", is not
  // taken for a proxy.
  struct Case {
    std::string name;
    std::string config;
    Settings settings;
    std::string want;
  } cases[] = {
      {"not json", "{\"outbounds\": [", {}, "invalid_core_config"},
      {"null", "null", {}, "invalid_core_config"},
      {"array", "[" + vless + "]", {}, "invalid_core_config"},
      {"number", "42", {}, "invalid_core_config"},
      {"empty text", "", {}, "invalid_core_config"},
      {"no outbounds", "{\"routing\":{}}", {}, "core_config_has_no_outbounds"},
      {"empty outbounds", "{\"outbounds\":[]}", {}, "core_config_has_no_outbounds"},
      {"outbounds object", "{\"outbounds\":" + vless + "}", {}, "core_config_has_no_outbounds"},
      {"only direct", ConfigWith(R"({"protocol":"freedom"},{"protocol":"blackhole"})"), ServerRules(),
       "core_config_has_no_proxy_outbound"},
      {"direct first without service rules", ConfigWith(std::string(kFreedom) + "," + vless), {},
       "core_config_has_no_proxy_outbound"},
      {"non-object outbound only", ConfigWith("\"vless\""), ServerRules(), "core_config_has_no_proxy_outbound"},
      {"custom dns host name", ConfigWith(vless), customDns, "invalid_custom_dns_server"},
      {"bad custom domain", ConfigWith(vless), domains, "invalid_routing_domain"},
      {"geo token as plain string", ConfigWith(vless, R"("routing":{"rules":[{"domain":"geosite:cn","outboundTag":"direct"}]})"),
       ServerRules(), "unsupported_external_geodata_rule"},
      {"blank split apps", ConfigWith(vless), split, "app_split_empty"},
      {"evasion with direct first", ConfigWith(std::string(kFreedom) + "," + vless), evasion,
       "core_config_has_no_proxy_outbound"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(c.config, Options(c.settings)), c.want) << c.name;
  }
  // The same configs without the offending setting build.
  EXPECT_EQ(FailureOf(ConfigWith(std::string(kFreedom) + "," + vless), Options(ServerRules())), "ok");
}

TEST(PrepareFailures, SizeLimitsApplyToInputAndOutput) {
  // Exactly 16 MiB decodes (white space pads the object); one byte more is refused unread.
  std::string config = ConfigWith(kVless);
  config.resize(16u << 20, ' ');
  EXPECT_EQ(FailureOf(config, Options()), "ok");
  config.push_back(' ');
  EXPECT_EQ(FailureOf(config, Options()), "core_config_too_large");

  // Private geo tokens expand about fourteenfold: a 2 MiB input ends past the limit.
  std::string tokens;
  while (tokens.size() < (2u << 20)) tokens += "\"geoip:private\",";
  // A token with its quotes and comma is 16 bytes, so the loop ends at exactly 2 MiB with 131072
  // of them. The last address has no comma and so closes the list as valid JSON.
  tokens += "\"10.1.2.3\"";
  const std::string big = ConfigWith(kVless, R"("routing":{"rules":[{"ip":[)" + tokens + R"(],"outboundTag":"direct"}]})");
  EXPECT_EQ(FailureOf(big, Options(ServerRules())), "core_config_too_large");
}

TEST(PrepareFailures, ErrorsNeverQuoteTheConfig) {
  // The lone freedom outbound makes the build fail under either setting. The marker sits in a
  // password and in a rule's geo token, so a message that copies either one is caught.
  const std::string config = ConfigWith(
      R"({"protocol":"freedom","settings":{"password":"hunter2-secret"}})",
      R"("routing":{"rules":[{"domain":"geosite:hunter2-secret"}]})");
  for (const Settings& s : {Settings{}, ServerRules()}) {
    auto p = Prepare(config, Options(s));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text().find("hunter2"), std::string::npos) << p.error().Text();
  }
}

TEST(Prepare, BuildsTheFixedSectionsAndKeepsTheRest) {
  const std::string config = ConfigWith(
      std::string(kVless) + "," + std::string(kFreedom),
      R"("inbounds":[{"tag":"a"},{"tag":"b"},{"tag":"c"},{"tag":"d"},{"tag":"e"},{"tag":"f"},{"tag":"g"},)"
      R"({"tag":"h"},{"tag":"i"},{"tag":"j"}],"log":{"loglevel":"debug"},"api":{"tag":"api"},"stats":{},)"
      R"("metrics":{},"remarks":"x","meta":{},"reverse":{"portals":[{"tag":"p"}]},)"
      R"("policy":{"big":12345678901234567890123,"inf":1e400,"negzero":-0.0,"frac":0.1000},)"
      R"("dns":{"servers":["https://dns.example/q"," 9.9.9.9 ","8.8.8.8"]},)"
      R"("routing":{"rules":[{"type":"field","ip":["1.1.1.1"],"outboundTag":"direct"}]})");
  PrepareOptions options = Options();
  const PrepareOptions before = options;
  Prepared p;
  Value out = Build(config, options, &p);
  EXPECT_EQ(options.probe.password, before.probe.password);

  const Value want = Json(R"({
    "log":{"loglevel":"none","access":"none","error":"none"},
    "inbounds":[
      {"tag":"windows-tun","protocol":"tun","settings":{"name":"Qorv","desc":"Qorv VPN","mtu":1420,
        "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["9.9.9.9"],
        "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],"autoOutboundsInterface":"auto"},
        "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}},
      {"tag":"qorvs-probe-in","listen":"127.0.0.1","port":20808,"protocol":"http",
        "settings":{"accounts":[{"user":"probeuser","pass":"probepass"}]}}],
    "routing":{"domainStrategy":"AsIs","rules":[{"type":"field","inboundTag":["qorvs-probe-in"],"outboundTag":"proxy"}]},
    "dns":{"servers":["9.9.9.9"]}
  })");
  for (const char* key : {"log", "inbounds", "routing", "dns"}) {
    ASSERT_NE(out.Find(key), nullptr) << key;
    EXPECT_EQ(*out.Find(key), *want.Find(key)) << key << ": " << out.Find(key)->Dump();
  }
  for (const char* gone : {"api", "stats", "metrics", "remarks", "meta", "reverse"}) {
    EXPECT_EQ(out.Find(gone), nullptr) << gone;
  }
  // Six sections are removed, yet only "reverse" leaves a warning.
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_NE(p.warnings[0].find("\"reverse\""), std::string::npos);
  // Numbers keep their digits exactly.
  EXPECT_NE(p.json.find(R"("policy":{"big":12345678901234567890123,"inf":1e400,"negzero":-0.0,"frac":0.1000})"),
            std::string::npos);
  EXPECT_EQ(p.dns, "9.9.9.9");
  EXPECT_EQ(p.profile, "all_through_vpn");
  EXPECT_EQ(p.nodeEndpoint, "Node.Example.NET:443");
  EXPECT_EQ(p.nodeHosts, std::vector<std::string>{"node.example.net"});
  EXPECT_EQ(p.transportSummary, "vless/ws/tls");
  EXPECT_EQ(out.Find("outbounds")->Size(), 2u);
}

TEST(Prepare, ProxyOutboundChoiceAndTags) {
  // The protocol is trimmed and its case ignored. An outbound without a tag, or with a blank one,
  // is given qorvs-probe-proxy; in the second row the freedom outbound already has that name, so
  // -2 is added. In the third, service rules let the choice pass over the direct outbound and take
  // "t".
  struct Case {
    std::string outbounds;
    bool serverRules;
    std::string wantTag;  // of the probe route
  } cases[] = {
      {R"({"protocol":" VLESS "})", false, "qorvs-probe-proxy"},
      {R"({"protocol":"vmess","tag":"  "},{"protocol":"freedom","tag":"qorvs-probe-proxy"})", false,
       "qorvs-probe-proxy-2"},
      {R"({"protocol":" Freedom ","tag":"d"},{"protocol":"trojan","tag":"t"})", true, "t"},
  };
  for (const Case& c : cases) {
    Value out = Build(ConfigWith(c.outbounds), Options(c.serverRules ? ServerRules() : Settings{}));
    // ForcedOutbound in race.cc reads the probe route from rule 0 alone, so this position matters
    // beyond the test.
    const Value& rule = out.Find("routing")->Find("rules")->AsArray().at(0);
    EXPECT_EQ(rule.Find("outboundTag")->AsString(), c.wantTag) << c.outbounds;
  }
  EXPECT_EQ(FailureOf(ConfigWith(R"({"protocol":" Freedom "},{"protocol":"trojan"})"), Options()),
            "core_config_has_no_proxy_outbound");
}

TEST(Prepare, ChoosesTheDnsServer) {
  struct Case {
    std::string mode, custom;
    std::vector<std::string> system;
    std::string dnsSection;
    std::string want;
  } cases[] = {
      {"", "", {}, R"({"servers":[{"address":"1.0.0.1"},"8.8.4.4"]})", "8.8.4.4"},
      {"", "", {}, R"({"servers":["tls://x"]})", "1.1.1.1"},
      {"custom", " [2001:DB8:0:0:0:0:0:1] ", {}, "{}", "2001:db8::1"},
      {"system", "", {"fe80::1%eth0", "dns.local", "192.168.1.1"}, "{}", "192.168.1.1"},
      {"system", "", {"fe80::1%3", "x"}, R"({"servers":["::FFFF:10.0.0.1"]})", "::ffff:10.0.0.1"},
      {"system", "", {}, "{}", "1.1.1.1"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.dnsMode = c.mode;
    s.customDns = c.custom;
    s.systemDns = c.system;
    Prepared p;
    Value out = Build(ConfigWith(kVless, "\"dns\":" + c.dnsSection), Options(s), &p);
    EXPECT_EQ(p.dns, c.want) << c.mode << c.dnsSection;
    EXPECT_EQ(out.Find("dns")->Dump(), "{\"servers\":[\"" + c.want + "\"]}");
  }
}

TEST(NormalizeDNSServer, AcceptsOnlyPlainAddresses) {
  // An empty result means refused: zones, ports, host names, leading zeros and short or doubled
  // forms end there. Brackets are dropped and letters lowered. 2001:db8:0:0:1:0:0:1 has two zero
  // runs of equal length, and the first one is shortened, giving 2001:db8::1:0:0:1.
  const std::pair<std::string, std::string> cases[] = {
      {" 1.1.1.1 ", "1.1.1.1"},
      {"[2001:DB8::A]", "2001:db8::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::1%eth0", ""},
      {"[fe80::1]%1", ""},
      {"dns.google", ""},
      {"01.1.1.1", ""},
      {"1.1.1", ""},
      {"256.1.1.1", ""},
      {"1::2::3", ""},
      {"", ""},
      {"[]", ""},
      {"1.2.3.4:53", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeDNSServer(in), want) << in;
}

TEST(Prepare, NormalizesHysteriaShapes) {
  // Row one: hy.example.com:8443 is split into address and port, the password becomes auth in
  // hysteriaSettings, and the TLS server name falls back to the address. Row two:
  // hysteria2Settings is renamed, reality is kept, sni becomes serverName and insecure is dropped.
  // Row three: port 70000 is out of range and left out, the auth already in hysteriaSettings wins
  // over "x", and an IP address yields no server name, so tlsSettings stays empty.
  struct Case {
    std::string outbound;
    std::string want;
  } cases[] = {
      {R"({"protocol":"hy2","tag":"h","settings":{"server":"hy.example.com:8443","password":"pw"}})",
       R"({"protocol":"hysteria","tag":"h","settings":{"version":2,"address":"hy.example.com","port":8443},)"
       R"("streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"pw"},)"
       R"("tlsSettings":{"serverName":"hy.example.com"}}})"},
      {R"({"protocol":"Hysteria2","tag":"h","settings":{"servers":[{"address":"[2001:db8::1]:9000",)"
       R"("users":[{"auth":"a1"}]}]},"streamSettings":{"security":"reality","hysteria2Settings":{"up":"10"},)"
       R"("tlsSettings":{"insecure":true,"sni":"real.example"}}})",
       R"({"protocol":"hysteria","tag":"h","settings":{"version":2,"address":"2001:db8::1","port":9000},)"
       R"("streamSettings":{"security":"reality","network":"hysteria","tlsSettings":{"serverName":"real.example"},)"
       R"("hysteriaSettings":{"up":"10","version":2,"auth":"a1"}}})"},
      {R"({"protocol":"hysteria","settings":{"address":"5.6.7.8","port":"70000","auth":"x"},)"
       R"("streamSettings":{"hysteriaSettings":{"auth":"keep"}}})",
       R"({"protocol":"hysteria","settings":{"version":2,"address":"5.6.7.8"},"streamSettings":{)"
       R"("hysteriaSettings":{"auth":"keep","version":2},"network":"hysteria","security":"tls","tlsSettings":{}}})"},
  };
  for (const Case& c : cases) {
    Value out = Build(ConfigWith(c.outbound), Options());
    Value got = out.Find("outbounds")->AsArray().at(0);
    // The third row has no tag and the builder gives it one, so tags are left out of the
    // comparison.
    got.Erase("tag");
    Value want = Json(c.want);
    want.Erase("tag");
    // Member order is free; compare member by member.
    for (const char* key : {"protocol", "settings"}) EXPECT_EQ(got.Find(key)->Dump(), want.Find(key)->Dump()) << key;
    const Value& gs = *got.Find("streamSettings");
    const Value& ws = *want.Find("streamSettings");
    // Equal sizes matter because the loop walks the expected members alone; an extra one would
    // otherwise go unseen.
    EXPECT_EQ(gs.Size(), ws.Size()) << gs.Dump();
    for (const auto& [k, v] : ws.AsObject()) {
      ASSERT_NE(gs.Find(k), nullptr) << k;
      EXPECT_EQ(gs.Find(k)->Size(), v.Size()) << k << " " << gs.Dump();
      for (const auto& [k2, v2] : v.AsObject()) EXPECT_EQ(*gs.Find(k)->Find(k2), v2) << k << "." << k2;
    }
  }
}

TEST(NodeEndpoints, FormsAndLimits) {
  // The endpoint may come from a direct outbound, whereas the hosts leave out direct outbounds and
  // IP addresses. In the fourth row direct.example:1 is the endpoint, yet the hosts are a.example,
  // named twice but listed once, and b.example, cut from its port. Ports 0 and 65536 are out of
  // range, so that row yields neither. A bare IPv6 address gains brackets before its port.
  struct Case {
    std::string outbounds;
    std::string endpoint;
    std::vector<std::string> hosts;
  } cases[] = {
      {R"({"protocol":"trojan","settings":{"servers":[{"address":"[2001:db8::2]:8443"}]}})", "[2001:db8::2]:8443", {}},
      {R"({"protocol":"trojan","settings":{"address":"2001:db8::3","port":443}})", "[2001:db8::3]:443", {}},
      {R"({"protocol":"trojan","settings":{"address":"a.example","port":0}},)"
       R"({"protocol":"trojan","settings":{"address":"b.example","port":65536}})",
       "", {}},
      {R"({"protocol":"freedom","settings":{"address":"direct.example","port":1}},)"
       R"({"protocol":"vless","settings":{"vnext":[{"address":"A.Example","port":"443"},{"address":"10.0.0.1","port":1},)"
       R"({"address":"a.example","port":2},{"address":"B.example:80"}]}})",
       "direct.example:1", {"a.example", "b.example"}},
      {R"({"protocol":"hy2","settings":{"server":"hy.example:4443"}})", "hy.example:4443", {"hy.example"}},
  };
  for (const Case& c : cases) {
    const std::string config = ConfigWith(c.outbounds);
    EXPECT_EQ(NodeEndpointOf(config), c.endpoint) << c.outbounds;
    EXPECT_EQ(NodeHostsOf(config), c.hosts) << c.outbounds;
  }
  // Text that cannot be used gives an empty answer and no failure.
  EXPECT_EQ(NodeEndpointOf("not json"), "");
  EXPECT_TRUE(NodeHostsOf("{\"outbounds\":{}}").empty());
}

TEST(Prepare, ResolvedDialingAndDnsHosts) {
  const std::string config = ConfigWith(
      std::string(kVless) +
          R"(,{"protocol":"trojan","tag":"t","settings":{"address":"node.example.net","port":1},)"
          R"("streamSettings":{"sockopt":{"domainStrategy":"ForceIPv4","mark":7}}},)"
          R"({"protocol":"trojan","tag":"other","settings":{"address":"other.example","port":1}})",
      R"("dns":{"hosts":{"keep.example":"1.2.3.4"}})");
  PrepareOptions o = Options(ServerRules());
  // Keys are lower case, while kVless names the host as Node.Example.NET, so the match must ignore
  // case. A host without addresses must not reach the dns section.
  o.hosts = {{"node.example.net", {"192.0.2.7", "2001:db8::7"}}, {"empty.example", {}}};
  Value out = Build(config, o);
  const auto& outs = out.Find("outbounds")->AsArray();
  // Three outcomes follow: a resolved host gains a sockopt with UseIP; a strategy already set,
  // ForceIPv4, is kept with its mark; and an outbound whose host was not resolved gets no
  // streamSettings at all.
  EXPECT_EQ(outs[0].Find("streamSettings")->Dump(),
            R"({"network":"ws","security":"tls","sockopt":{"domainStrategy":"UseIP"}})");
  EXPECT_EQ(outs[1].Find("streamSettings")->Dump(), R"({"sockopt":{"domainStrategy":"ForceIPv4","mark":7}})");
  EXPECT_EQ(outs[2].Find("streamSettings"), nullptr);
  EXPECT_EQ(out.Find("dns")->Dump(),
            R"({"hosts":{"keep.example":"1.2.3.4","node.example.net":["192.0.2.7","2001:db8::7"]},"servers":["1.1.1.1"]})");
}

TEST(Prepare, LogSection) {
  // Logging needs both a level other than none and an error path; if either is lacking, the whole
  // section is off, even if an access path is given. The access path is used at info and debug but
  // not at warning, and dnsLog is true where debug and an access path come together.
  struct Case {
    std::string level, error, access, want;
  } cases[] = {
      {"", "/l/core.log", "/l/access.log", R"({"loglevel":"none","access":"none","error":"none"})"},
      {"debug", "", "/l/access.log", R"({"loglevel":"none","access":"none","error":"none"})"},
      {"none", "/l/core.log", "", R"({"loglevel":"none","access":"none","error":"none"})"},
      {"warning", "/l/core.log", "/l/access.log",
       R"({"loglevel":"warning","error":"/l/core.log","access":"none","dnsLog":false})"},
      {"info", "/l/core.log", "/l/access.log",
       R"({"loglevel":"info","error":"/l/core.log","access":"/l/access.log","dnsLog":false})"},
      {"debug", "/l/core.log", "", R"({"loglevel":"debug","error":"/l/core.log","access":"none","dnsLog":false})"},
      {"debug", "/l/core.log", "/l/access.log",
       R"({"loglevel":"debug","error":"/l/core.log","access":"/l/access.log","dnsLog":true})"},
  };
  for (const Case& c : cases) {
    PrepareOptions o = Options();
    o.logLevel = c.level;
    o.errorLog = c.error;
    o.accessLog = c.access;
    EXPECT_EQ(Build(ConfigWith(kVless), o).Find("log")->Dump(), c.want) << c.level;
  }
}

TEST(Prepare, EnvCarriesOnlyOurAssetLocation) {
  const std::string key(kAssetLocationKey);
  // The location the service sends under our key must not be used: it is replaced by geoDataDir
  // when that is set and removed when it is not. OTHER passes through in both cases.
  const std::string config =
      ConfigWith(kVless, R"("env":{")" + key + R"(":"C:\\evil","qorvs_asset_dir":"x","OTHER":"1"})");
  Settings geo = ServerRules();
  geo.geoDataDir = "C:\\Data\\geodata";
  EXPECT_EQ(Build(config, Options(geo)).Find("env")->Dump(),
            R"({"OTHER":"1",")" + key + R"(":"C:\\Data\\geodata"})");
  EXPECT_EQ(Build(config, Options(ServerRules())).Find("env")->Dump(), R"({"OTHER":"1"})");
  EXPECT_EQ(Build(ConfigWith(kVless), Options(ServerRules())).Find("env"), nullptr);
  EXPECT_EQ(Build(ConfigWith(kVless), Options(geo)).Find("env")->Dump(),
            R"({")" + key + R"(":"C:\\Data\\geodata"})");
}

TEST(Prepare, OnlyTheFirstValueIsRead) {
  Prepared p;
  // Reading stops at the closing brace, so the garbage behind it is ignored. In the last check the
  // object itself is never closed, which is an error.
  Build(ConfigWith(kVless) + " trailing {garbage", Options(), &p);
  EXPECT_EQ(p.transportSummary, "vless/ws/tls");
  EXPECT_EQ(FailureOf("{\"outbounds\":[" + std::string(kVless) + "] x", Options()), "invalid_core_config");
}

}  // namespace
}  // namespace qorv::coreconf

namespace qorv::coreconf {
namespace {

// What the log must mask once a config is built: every node credential and
// the probe inbound's account, whatever the protocol.
TEST(SecretsOf, TakesEveryCredentialOfABuiltConfig) {
  const std::string trojan =
      R"({"protocol":"trojan","tag":"t","settings":{"servers":[{"address":"t.example","port":443,"password":"tr-pass-1"}]},)"
      R"("streamSettings":{"security":"reality","realitySettings":{"publicKey":"pub","shortId":"6ba85179","privateKey":"pk-1"}}})";
  const std::string ss =
      R"({"protocol":"shadowsocks","tag":"s","settings":{"servers":[{"address":"s.example","port":8388,"method":"aes-256-gcm","password":"ss-pass-1"}]}})";
  const PrepareOptions options = Options();
  auto built = Prepare(ConfigWith(std::string(kVless) + "," + trojan + "," + ss), options);
  ASSERT_TRUE(built) << built.error().Text();
  const std::vector<std::string> secrets = SecretsOf(built->json);
  // A short id and the probe's user name count as secrets too, though neither is a password.
  for (const std::string& want : {std::string("u-secret-1"), std::string("tr-pass-1"), std::string("6ba85179"),
                                  std::string("pk-1"), std::string("ss-pass-1"), options.probe.password,
                                  options.probe.user}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want;
  }
  // Addresses, methods and public keys are no secrets.
  for (const char* not_secret : {"t.example", "aes-256-gcm", "pub"}) {
    EXPECT_EQ(std::find(secrets.begin(), secrets.end(), not_secret), secrets.end()) << not_secret;
  }
  EXPECT_TRUE(SecretsOf("not json").empty());
}

}  // namespace
}  // namespace qorv::coreconf
