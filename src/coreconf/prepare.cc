// Prepare: from the service's "core_config" text to the config the core
// process runs. The tree is ours for the whole call, so steps edit it in
// place; a 16 MiB config is never copied as a whole.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "coreconf/internal.h"

namespace qorv::coreconf {
namespace internal {
namespace {

// Sections our core runs. Anything else the service sends is dropped: a
// section like "reverse" would let the server open connections into the
// machine, and the core must not meet keys it does not understand.
constexpr std::array<std::string_view, 8> kKeptSections = {"log",    "inbounds", "outbounds", "routing",
                                                           "dns",    "env",      "policy",    "transport"};
// Sections the client always removes without comment.
constexpr std::array<std::string_view, 5> kRemovedSections = {"remarks", "meta", "api", "metrics", "stats"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// A section name fit to appear in a warning: the config holds credentials,
// so anything that does not look like a plain key name stays unnamed.
std::string SectionNameForWarning(std::string_view key) {
  // The name is shown only when it is 1 to 32 characters of ASCII letters, digits, '_' or '-'.
  // "reverse" comes back in quotes, while a name with a dot or a space makes the warning read
  // "dropped the unsupported section with an unusual name".
  const bool plain = !key.empty() && key.size() <= 32 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return plain ? "\"" + std::string(key) + "\"" : "with an unusual name";
}

// Takes the first entry of dns.servers that is a string holding a bare IP address, and returns its
// canonical text. Object entries and strings ParseIp refuses are passed over, not treated as
// errors. An empty result makes PrepareTree fall back to 1.1.1.1.
std::string FirstPlainDNS(const Value& config) {
  const Value* dns = config.Find("dns");
  const Value* servers = dns != nullptr ? dns->Find("servers") : nullptr;
  if (servers == nullptr) return {};
  for (const Value& s : servers->AsArray()) {
    if (!s.IsString()) continue;
    if (auto ip = ParseIp(Trim(s.AsString()))) return IpText(*ip);
  }
  return {};
}

// Without an error log path logging is off whatever the level. The access log needs a path and
// also level "info" or "debug": with "warning" and an access path, "access" still becomes "none".
Value LogSection(const PrepareOptions& o) {
  Value log = Value::MakeObject();
  if (o.logLevel.empty() || o.logLevel == "none" || o.errorLog.empty()) {
    log.Append("loglevel", "none");
    log.Append("access", "none");
    log.Append("error", "none");
    return log;
  }
  const bool verbose = o.logLevel == "info" || o.logLevel == "debug";
  const std::string access = (verbose && !o.accessLog.empty()) ? o.accessLog : "none";
  log.Append("loglevel", o.logLevel);
  log.Append("error", o.errorLog);
  log.Append("access", access);
  // DNS logging needs both level "debug" and a real access log, since access is already "none"
  // when no path was given.
  log.Append("dnsLog", access != "none" && o.logLevel == "debug");
  return log;
}

Value TunInbound(const std::string& dns) {
  Value settings = Value::MakeObject();
  settings.Append("name", "Qorv");
  settings.Append("desc", "Qorv VPN");
  settings.Append("mtu", 1420);
  settings.Append("gateway", json::StringList({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  settings.Append("dns", json::StringList({dns}));
  // Two halves per address family together cover every address. Each half is more specific than a
  // default route, so it wins by longest prefix while the machine's own default route stays in
  // place.
  settings.Append("autoSystemRoutingTable", json::StringList({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  settings.Append("autoOutboundsInterface", "auto");
  Value sniffing = Value::MakeObject();
  sniffing.Append("enabled", true);
  sniffing.Append("destOverride", json::StringList({"http", "tls", "quic"}));
  sniffing.Append("routeOnly", false);
  Value tun = Value::MakeObject();
  tun.Append("tag", "windows-tun");
  tun.Append("protocol", "tun");
  tun.Append("settings", std::move(settings));
  tun.Append("sniffing", std::move(sniffing));
  return tun;
}

// One endpoint with known addresses is enough to mark the whole outbound, because the setting
// belongs to the stream and not to a single server. AddDNSHosts later writes the same map into the
// dns section, so the two steps belong together.
void WithResolvedDialing(Value& outbounds, const std::map<std::string, std::vector<std::string>>& hosts) {
  for (Value& o : outbounds.MutableArray()) {
    if (!IsProxyOutbound(o)) continue;
    bool resolved = false;
    for (const Value* s : EndpointsOf(o)) {
      auto e = EndpointOf(*s);
      if (!e) continue;
      // The keys of hosts are lower-case, so the name from the config has to be lowered before the
      // look-up.
      auto it = hosts.find(Lower(e->host));
      if (it != hosts.end() && !it->second.empty()) resolved = true;
    }
    if (!resolved) continue;
    Value& stream = Slot(o, "streamSettings");
    // Slot creates a missing member as null, so this covers an absent section as well as one of
    // the wrong type.
    if (!stream.IsObject()) stream = Value::MakeObject();
    Value& sockopt = Slot(stream, "sockopt");
    if (!sockopt.IsObject()) sockopt = Value::MakeObject();
    // A strategy the service chose itself stays as it is.
    if (sockopt.Find("domainStrategy") == nullptr) sockopt.Append("domainStrategy", "UseIP");
  }
}

// Adds our resolved addresses to dns.hosts and keeps the service's entries for other names. Names
// without addresses are skipped, so an empty list never replaces an entry.
void AddDNSHosts(Value& config, const std::map<std::string, std::vector<std::string>>& hosts) {
  Value& dns = Slot(config, "dns");
  if (!dns.IsObject()) dns = Value::MakeObject();
  Value& table = Slot(dns, "hosts");
  if (!table.IsObject()) table = Value::MakeObject();
  for (const auto& [name, addresses] : hosts) {
    if (!addresses.empty()) table.Set(name, json::StringList(addresses));
  }
  if (dns.Find("servers") == nullptr) dns.Append("servers", json::StringList({"1.1.1.1"}));
}

// Puts the probe rule ahead of the existing ones: [A, B] becomes [probe, A, B]. Rules are matched
// in order, so in any later place a broader rule could take the probe traffic and the probe would
// no longer measure the proxy.
void WithProbeRoute(Value& config, std::size_t proxyIndex) {
  // The rule refers to its outbound by tag, so an untagged proxy has to receive one first.
  const std::string tag = EnsureProxyTag(config, proxyIndex);
  Value route = Value::MakeObject();
  route.Append("type", "field");
  route.Append("inboundTag", json::StringList({"qorvs-probe-in"}));
  route.Append("outboundTag", tag);
  Value& routing = Slot(config, "routing");
  if (!routing.IsObject()) routing = Value::MakeObject();
  Value& rules = Slot(routing, "rules");
  // The old rules are moved, not copied, as the list can be large. A "rules" value that is not an
  // array is dropped.
  json::Array previous = rules.IsArray() ? std::move(rules.MutableArray()) : json::Array{};
  json::Array next;
  next.reserve(previous.size() + 1);
  next.push_back(std::move(route));
  std::move(previous.begin(), previous.end(), std::back_inserter(next));
  rules = Value(std::move(next));
}

Value SingleServerDNS(const std::string& server) {
  Value dns = Value::MakeObject();
  dns.Append("servers", json::StringList({server}));
  return dns;
}

}  // namespace

Result<Value> DecodeObject(std::string_view text) {
  auto tree = json::Parse(text);
  // This test and the "offset " prefix below depend on the wording of json::Parse's messages;
  // changing that wording would make text with a trailing part fail as invalid.
  if (!tree && tree.error().Message().find("must not be followed") != std::string::npos) {
    // Only the first value counts; whatever follows it is not ours to judge.
    // The parser reports where that value ended.
    const std::string& m = tree.error().Message();
    // Zero means no usable offset, and the first error then stands. With "offset 812" only the
    // first 812 bytes are parsed again. The number must be read before tree is assigned, because m
    // refers to the error inside tree.
    std::size_t end = 0;
    if (m.starts_with("offset ")) end = static_cast<std::size_t>(std::strtoull(m.c_str() + 7, nullptr, 10));
    if (end > 0 && end <= text.size()) tree = json::Parse(text.substr(0, end));
  }
  if (!tree || !tree->IsObject()) return Fail(codes::kInvalidCoreConfig, "the config is not a JSON object");
  return std::move(*tree);
}

// Checks the text, picks the proxy outbound, then rewrites the tree section by section. Later
// steps build on earlier ones: routing and dns get their base form first, then geo tokens are
// resolved, then hosts, app and probe rules are added. proxyIndex is used up to the end, so no
// step may reorder the outbounds or insert one ahead of it.
Result<PreparedTree> PrepareTree(std::string_view text, const PrepareOptions& options, bool keepTree) {
  const Settings& settings = options.settings;
  if (text.size() > kMaxConfigBytes) return Fail(codes::kCoreConfigTooLarge, "the config is larger than 16 MiB");
  auto decoded = DecodeObject(text);
  if (!decoded) return std::unexpected(decoded.error());
  Value config = std::move(*decoded);

  {
    Value* outbounds = config.Find("outbounds");
    // The check for an empty list is also what makes list.front() below valid.
    if (outbounds == nullptr || !outbounds->IsArray() || outbounds->Size() == 0) {
      return Fail(codes::kCoreConfigHasNoOutbounds, "the config has no outbound list");
    }
  }
  PreparedTree out;
  Prepared& result = out.prepared;
  result.profile = Profile(settings);
  const bool serverRules = result.profile == "server_rules";

  {
    Value& outbounds = *config.Find("outbounds");
    NormalizeOutbounds(outbounds);
    const json::Array& list = outbounds.AsArray();
    // Traffic that matches no rule leaves through the first outbound, so without the service's
    // rules that one must be a proxy. Under server_rules a list such as [direct, proxy] is
    // accepted and proxyIndex becomes 1.
    if (!serverRules && !IsProxyOutbound(list.front())) {
      return Fail(codes::kCoreConfigHasNoProxyOutbound, "the first outbound is not a proxy");
    }
  }
  std::size_t proxyIndex = 0;
  {
    const json::Array& list = config.Find("outbounds")->AsArray();
    auto it = std::find_if(list.begin(), list.end(), [](const Value& o) { return IsProxyOutbound(o); });
    if (it == list.end()) return Fail(codes::kCoreConfigHasNoProxyOutbound, "the config has no proxy outbound");
    proxyIndex = static_cast<std::size_t>(it - list.begin());
  }

  // Must run while the service's dns section is still in the tree, since a later step may replace
  // it. The address chosen here goes to the tun inbound, to any single-server dns section and to
  // the result.
  std::string dns = FirstPlainDNS(config);
  if (dns.empty()) dns = "1.1.1.1";
  // A bad custom address is an error, as the user asked for exactly that server. In "system" mode
  // unusable entries are skipped, and when none is left the address chosen above remains.
  if (settings.dnsMode == "custom") {
    dns = NormalizeDNSServer(settings.customDns);
    if (dns.empty()) return Fail(codes::kInvalidCustomDnsServer, "the custom DNS server is not an IP address");
  } else if (settings.dnsMode == "system") {
    for (const std::string& s : settings.systemDns) {
      if (std::string n = NormalizeDNSServer(s); !n.empty()) {
        dns = std::move(n);
        break;
      }
    }
  }

  // The core runs elevated: its geo data location comes from us alone.
  {
    const bool addAsset = serverRules && !settings.geoDataDir.empty();
    Value* env = config.Find("env");
    if (env != nullptr && env->IsObject()) {
      // Compared without case, because Windows treats environment names that way:
      // "qorvs_asset_dir" would otherwise survive beside ours. Our own entry is appended only
      // after the erase.
      std::erase_if(env->MutableObject(),
                    [](const json::Member& m) { return Lower(m.first) == Lower(kAssetLocationKey); });
      if (addAsset) env->Append(std::string(kAssetLocationKey), settings.geoDataDir);
    } else if (addAsset) {
      Value fresh = Value::MakeObject();
      fresh.Append(std::string(kAssetLocationKey), settings.geoDataDir);
      config.Set("env", std::move(fresh));
    }
  }

  {
    json::Object& top = config.MutableObject();
    // erase_if calls this once per member, so each unknown section gives one warning. Members of
    // kRemovedSections go without one.
    std::erase_if(top, [&](const json::Member& m) {
      if (OneOf(kKeptSections, m.first)) return false;
      if (!OneOf(kRemovedSections, m.first)) {
        result.warnings.push_back("dropped the unsupported section " + SectionNameForWarning(m.first));
      }
      return true;
    });
  }
  config.Set("log", LogSection(options));
  // Replaces the service's whole inbound list, so the core listens only on the tun device and the
  // probe port.
  config.Set("inbounds", Value(json::Array{TunInbound(dns), ProbeInbound(options.probe)}));

  result.nodeHosts = NodeHosts(*config.Find("outbounds"));
  if (!options.hosts.empty()) WithResolvedDialing(*config.Find("outbounds"), options.hosts);

  // Three cases: all_through_vpn starts from an empty rule list, custom_exclusions passes keep as
  // false, and server_rules with extra domains passes it as true. Under server_rules without
  // domains the service's routing is left alone here.
  if (result.profile == "all_through_vpn") {
    Value routing = Value::MakeObject();
    routing.Append("domainStrategy", "AsIs");
    routing.Append("rules", Value::MakeArray());
    config.Set("routing", std::move(routing));
  } else if (result.profile == "custom_exclusions" || !settings.domains.empty()) {
    if (auto r = WithCustomDomainExclusions(config, settings.domains, serverRules); !r) {
      return std::unexpected(r.error());
    }
  }

  {
    const Value* serviceDns = config.Find("dns");
    // The service's dns section survives only under server_rules with no dnsMode. Even then,
    // without geo data files, a section with unsupported geo tokens gives way to the single
    // server; InlinePrivateGeoData would otherwise fail the whole build on it.
    if (!settings.dnsMode.empty() || !serverRules) {
      config.Set("dns", SingleServerDNS(dns));
    } else if (settings.geoDataDir.empty() && serviceDns != nullptr && ContainsUnsupportedGeo(*serviceDns)) {
      config.Set("dns", SingleServerDNS(dns));
    }
  }

  if (!(serverRules && !settings.geoDataDir.empty())) {
    // Has to come before the inlining, which fails on any geo token other than the two private
    // ones.
    DropUnsupportedRoutingRules(config);
    // Only sections that hold rules take geo tokens; a password that happens
    // to read "ext:..." elsewhere is data, not a rule.
    for (std::string_view section : {"routing", "dns"}) {
      if (Value* v = config.Find(section)) {
        if (auto r = InlinePrivateGeoData(*v); !r) return std::unexpected(r.error());
      }
    }
  }

  // Has to follow the dns step above, which may replace the whole section and would take the host
  // table with it.
  if (!options.hosts.empty()) AddDNSHosts(config, options.hosts);
  if (auto r = WithAppSplit(config, proxyIndex, settings); !r) return std::unexpected(r.error());
  // Runs after the domain and app steps so that its rule lands in front of whatever they added.
  WithProbeRoute(config, proxyIndex);
  if (auto r = WithConnectionEvasion(config, settings); !r) return std::unexpected(r.error());

  // Room for what the builder adds (our sections, inlined private ranges),
  // so a big config is not copied again half way through writing it.
  result.json.reserve(std::min(text.size() + text.size() / 4 + 4096, kMaxConfigBytes + 1));
  config.DumpTo(result.json);
  // A text within the limit can still grow past it through the sections added here, so the output
  // is measured too.
  if (result.json.size() > kMaxConfigBytes) {
    return Fail(codes::kCoreConfigTooLarge, "the finished config is larger than 16 MiB");
  }
  // These summaries read the finished outbounds, so they must be taken before config is moved out
  // below.
  const Value& outbounds = *config.Find("outbounds");
  result.nodeEndpoint = FirstNodeEndpoint(outbounds);
  result.transportSummary = TransportSummary(outbounds.AsArray().at(proxyIndex));
  result.dns = std::move(dns);
  if (keepTree) out.config = std::move(config);
  return out;
}

}  // namespace internal

std::string Profile(const Settings& settings) {
  // Service rules win over domains: with both set the profile is "server_rules", and PrepareTree
  // adds the domains to the service's routing.
  if (settings.serviceRules) return "server_rules";
  if (!settings.domains.empty()) return "custom_exclusions";
  return "all_through_vpn";
}

Result<Prepared> Prepare(std::string_view coreConfig, const PrepareOptions& options) {
  auto tree = internal::PrepareTree(coreConfig, options, false);
  if (!tree) return std::unexpected(tree.error());
  return std::move(tree->prepared);
}

namespace {

// The normalised outbounds of a text, or null when it has none.
json::Value NormalizedOutbounds(std::string_view text) {
  // An oversized or unusable text yields a null value rather than an error, which the callers turn
  // into an empty answer.
  if (text.size() > internal::kMaxConfigBytes) return {};
  auto tree = internal::DecodeObject(text);
  if (!tree) return {};
  json::Value* outbounds = tree->Find("outbounds");
  if (outbounds == nullptr || !outbounds->IsArray()) return {};
  json::Value list = std::move(*outbounds);
  internal::NormalizeOutbounds(list);
  return list;
}

}  // namespace

std::vector<std::string> NodeHostsOf(std::string_view coreConfig) {
  return internal::NodeHosts(NormalizedOutbounds(coreConfig));
}

namespace {

// Members whose text is a node's credential in the protocols we speak.
bool CredentialKey(std::string_view key) {
  // Names are compared exactly, case included. The list form "shortIds" is not here because
  // CollectSecrets handles it by itself.
  static constexpr std::string_view kKeys[] = {"id",       "uuid",       "password", "pass",    "user",
                                               "privateKey", "passphrase", "shortId",  "psk",     "auth",
                                               "auth_str", "preSharedKey", "secretKey", "seed"};
  for (std::string_view k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Walks the tree and appends the credential strings to out. From
// {"users":[{"id":"abc","level":0}]} it takes "abc" and ignores the number. A credential key that
// holds an object or array is walked like any other member.
void CollectSecrets(const json::Value& v, int depth, std::vector<std::string>& out) {
  // Bounds the recursion, since the text decides how deep the tree goes.
  if (depth > 64) return;
  if (v.IsArray()) {
    for (const json::Value& e : v.AsArray()) CollectSecrets(e, depth + 1, out);
    return;
  }
  if (!v.IsObject()) return;
  for (const auto& [key, member] : v.AsObject()) {
    if (member.IsString() && CredentialKey(key)) {
      out.push_back(member.AsString());
    } else if (member.IsArray() && key == "shortIds") {
      for (const json::Value& e : member.AsArray()) {
        if (e.IsString()) out.push_back(e.AsString());
      }
    } else {
      CollectSecrets(member, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::string> SecretsOf(std::string_view coreConfig) {
  std::vector<std::string> out;
  if (coreConfig.size() > internal::kMaxConfigBytes) return out;
  auto tree = internal::DecodeObject(coreConfig);
  if (!tree) return out;
  for (std::string_view section : {"outbounds", "inbounds"}) {
    if (const json::Value* list = tree->Find(section)) CollectSecrets(*list, 0, out);
  }
  // unique removes only neighbouring repeats, hence the sort: "b", "", "b" becomes "", "b", and
  // then just "b". An empty secret must go, because it would match everywhere in a log line.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::string NodeEndpointOf(std::string_view coreConfig) {
  return internal::FirstNodeEndpoint(NormalizedOutbounds(coreConfig));
}

std::string NormalizeDNSServer(std::string_view text) {
  std::string_view t = internal::Trim(text);
  if (t.starts_with("[")) t.remove_prefix(1);
  if (t.ends_with("]")) t.remove_suffix(1);
  // A '%' marks a zone, which names an interface of one machine and has no place in a server
  // address.
  if (t.empty() || t.find('%') != std::string_view::npos) return {};
  auto ip = internal::ParseIp(t);
  if (!ip || !ip->zone.empty()) return {};
  // An IPv4 result counts only when the text itself is a dotted quad, whatever other spelling
  // ParseIp may take.
  if (!ip->v6 && !internal::IsDottedQuad(t)) return {};
  return internal::IpText(*ip);
}

}  // namespace qorv::coreconf
