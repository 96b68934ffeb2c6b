// The steps that apply the user's connection settings to the service's
// config: routing profile, geo clean-up, split tunnelling and evasion.
#include <algorithm>
#include <array>

#include "coreconf/idna.h"
#include "coreconf/internal.h"

namespace qorv::coreconf {
namespace internal {
namespace {

// Matched against lower-cased text. The longest entry, "ext-site:", has 9 characters, which is the
// length GeoToken lower-cases before comparing; a longer prefix added here needs that number
// raised too.
constexpr std::array<std::string_view, 5> kGeoPrefixes = {"geosite:", "geoip:", "ext:", "ext-site:", "ext-ip:"};
// Keys that say what a rule is or where it sends traffic, not what it matches. A rule with no
// other key would match everything, so DropUnsupportedRoutingRules does not count these as
// conditions.
constexpr std::array<std::string_view, 4> kRuleMetadata = {"type", "outboundTag", "balancerTag", "ruleTag"};

// Inline replacement for geosite:private, 15 entries. The closing regexp matches names without a
// dot, such as a bare host name on a local network.
const std::vector<std::string>& PrivateSites() {
  static const std::vector<std::string> kSites = {
      "domain:local",    "domain:localhost", "domain:localdomain", "domain:ip6-localhost", "domain:ip6-loopback",
      "domain:lan",      "domain:home.arpa", "domain:internal",    "domain:intranet",      "domain:corp",
      "domain:private",  "domain:test",      "domain:invalid",     "domain:example",       "regexp:^[^.]+$"};
  return kSites;
}

// Inline replacement for geoip:private, 18 entries covering IPv4 and IPv6. InlinePrivateGeoData
// reserves room for one expansion of this size.
const std::vector<std::string>& PrivateIps() {
  static const std::vector<std::string> kIps = {
      "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",   "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24",   "192.0.2.0/24",    "192.88.99.0/24",  "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
      "203.0.113.0/24", "224.0.0.0/3",     "::/127",          "fc00::/7",      "fe80::/10",      "ff00::/8"};
  return kIps;
}

// The private table's entries for a token, or nullptr when it is not one of
// the two replaceable tokens.
const std::vector<std::string>* PrivateEntries(std::string_view token) {
  if (token == "geosite:private") return &PrivateSites();
  if (token == "geoip:private") return &PrivateIps();
  return nullptr;
}

bool IsMetadataKey(std::string_view key) {
  return std::find(kRuleMetadata.begin(), kRuleMetadata.end(), key) != kRuleMetadata.end();
}

Error GeoError() {
  return Error(codes::kUnsupportedExternalGeodataRule, "a geo data rule needs files that are not installed");
}

// An empty result means the value is not a geo token; values that are not strings fall in that
// group.
std::string GeoTokenOf(const Value& v) { return v.IsString() ? GeoToken(v.AsString()) : std::string(); }

}  // namespace

// Returns the trimmed, lower-cased token, or an empty string when the text is not a geo reference.
// Leading "!" marks are skipped for the prefix test but stay in the result, so " GeoSite:Private "
// becomes "geosite:private" while "!geoip:private" keeps its mark and does not match the private
// table.
std::string GeoToken(std::string_view text) {
  std::string_view t = Trim(text);
  std::string_view rest = t;
  while (!rest.empty() && rest.front() == '!') rest.remove_prefix(1);
  // Most strings in a big rule list are plain domains; decide on the first
  // letter before lower-casing anything.
  if (rest.empty()) return {};
  const char c = rest.front();
  if (c != 'g' && c != 'G' && c != 'e' && c != 'E') return {};
  const std::string lowerRest = Lower(rest.substr(0, std::min<std::size_t>(rest.size(), 9)));
  for (std::string_view p : kGeoPrefixes) {
    if (lowerRest.starts_with(p)) return Lower(t);
  }
  return {};
}

// A geo token without an inline replacement. Negated private tokens count as unsupported, because
// a list of entries cannot express "everything but these".
bool IsUnsupportedGeo(const Value& value) {
  const std::string token = GeoTokenOf(value);
  return !token.empty() && PrivateEntries(token) == nullptr;
}

// Searches nested arrays and objects to any depth. Only member values are examined, so a key that
// looks like a token is ignored.
bool ContainsUnsupportedGeo(const Value& value) {
  switch (value.GetType()) {
    case json::Type::kString:
      return IsUnsupportedGeo(value);
    case json::Type::kArray:
      return std::any_of(value.AsArray().begin(), value.AsArray().end(),
                         [](const Value& e) { return ContainsUnsupportedGeo(e); });
    case json::Type::kObject:
      return std::any_of(value.AsObject().begin(), value.AsObject().end(),
                         [](const json::Member& m) { return ContainsUnsupportedGeo(m.second); });
    default:
      return false;
  }
}

Result<void> InlinePrivateGeoData(Value& value) {
  switch (value.GetType()) {
    case json::Type::kString:
      // Even a private token fails here: a single string has no list around it into which several
      // entries could be spliced.
      if (!GeoTokenOf(value).empty()) return std::unexpected(GeoError());
      return {};
    case json::Type::kObject:
      for (json::Member& m : value.MutableObject()) {
        if (auto r = InlinePrivateGeoData(m.second); !r) return r;
      }
      return {};
    case json::Type::kArray: {
      json::Array& a = value.MutableArray();
      const bool hasToken = std::any_of(a.begin(), a.end(), [](const Value& e) { return !GeoTokenOf(e).empty(); });
      // Without a token at this level the array keeps its elements where they are, and only nested
      // values are visited. This spares large plain lists a rebuild.
      if (!hasToken) {
        for (Value& e : a) {
          if (auto r = InlinePrivateGeoData(e); !r) return r;
        }
        return {};
      }
      json::Array out;
      out.reserve(a.size() + 18);
      for (Value& e : a) {
        const std::string token = GeoTokenOf(e);
        if (token.empty()) {
          if (auto r = InlinePrivateGeoData(e); !r) return r;
          out.push_back(std::move(e));
          continue;
        }
        const auto* entries = PrivateEntries(token);
        if (entries == nullptr) return std::unexpected(GeoError());
        for (const std::string& s : *entries) out.emplace_back(s);
      }
      a = std::move(out);
      return {};
    }
    default:
      return {};
  }
}

// Removes unsupported geo tokens from the lists directly inside each rule and drops rules that can
// no longer be kept without matching more than before. Private tokens stay, since
// InlinePrivateGeoData can expand them. Rules that are not objects pass through unchanged.
void DropUnsupportedRoutingRules(Value& config) {
  Value* routing = config.Find("routing");
  if (routing == nullptr || !routing->IsObject()) return;
  Value* rules = routing->Find("rules");
  if (rules == nullptr || !rules->IsArray()) return;
  json::Array kept;
  kept.reserve(rules->Size());
  for (Value& rule : rules->MutableArray()) {
    if (!rule.IsObject()) {
      kept.push_back(std::move(rule));
      continue;
    }
    bool emptied = false;
    for (json::Member& m : rule.MutableObject()) {
      if (!m.second.IsArray()) continue;
      json::Array& list = m.second.MutableArray();
      const auto before = list.size();
      std::erase_if(list, [](const Value& e) { return IsUnsupportedGeo(e); });
      // A condition that lost every element would otherwise vanish and
      // widen the rule, up to a catch-all that sends everything past the
      // tunnel; the rule goes instead.
      if (before != 0 && list.empty()) emptied = true;
    }
    if (emptied) continue;
    // This also drops rules that arrived with no condition at all, such as one holding just type
    // and outboundTag.
    const bool hasCondition = std::any_of(rule.AsObject().begin(), rule.AsObject().end(),
                                          [](const json::Member& m) { return !IsMetadataKey(m.first); });
    if (hasCondition) kept.push_back(std::move(rule));
  }
  *rules = Value(std::move(kept));
}

// Returns the tag of an outbound for direct traffic, adding one if needed. An existing outbound
// with the expected tag is reused without looking at its protocol, so repeated calls do not add
// duplicates. The new entry goes at the end, which keeps indexes held by callers valid and leaves
// the first outbound first.
std::string DirectOutbound(Value& config) {
  constexpr std::string_view kDirect = "qorvs-client-direct";
  Value& outbounds = Slot(config, "outbounds");
  for (const Value& o : outbounds.AsArray()) {
    if (o.IsObject() && TagOf(o) == kDirect) return std::string(kDirect);
  }
  std::string tag = UniqueTag(outbounds, kDirect);
  Value direct = Value::MakeObject();
  direct.Append("tag", tag);
  direct.Append("protocol", "freedom");
  direct.Append("settings", Value::MakeObject());
  outbounds.Push(std::move(direct));
  return tag;
}

// Routing rules refer to outbounds by tag, so a proxy with a blank tag is given a unique one.
// proxyIndex must be a valid position in the outbounds array. A tag that is not blank is returned
// as it stands, untrimmed, because rules must match it exactly.
std::string EnsureProxyTag(Value& config, std::size_t proxyIndex) {
  Value& outbounds = Slot(config, "outbounds");
  Value& proxy = outbounds.MutableArray().at(proxyIndex);
  if (Trim(TagOf(proxy)).empty()) {
    std::string tag = UniqueTag(outbounds, "qorvs-probe-proxy");
    proxy.Set("tag", tag);
    return tag;
  }
  return TagOf(proxy);
}

namespace {

// The routing object to edit (an object in any case) and its rules.
Value& RoutingObject(Value& config) {
  Value& routing = Slot(config, "routing");
  if (!routing.IsObject()) routing = Value::MakeObject();
  return routing;
}

// Moves the rules out and leaves the member in routing without usable content, so the caller must
// set "rules" again afterwards. A missing or mistyped member yields an empty list.
json::Array TakeRules(Value& routing) {
  Value* rules = routing.Find("rules");
  if (rules == nullptr || !rules->IsArray()) return {};
  return std::move(rules->MutableArray());
}

Value FieldRule() {
  Value rule = Value::MakeObject();
  rule.Append("type", "field");
  return rule;
}

}  // namespace

// Sends the given domains directly, past the proxy. With keep the rule is put before the existing
// rules; without it the whole routing section is replaced. The domains are checked before the
// config is touched, so an invalid one leaves the config unchanged.
Result<void> WithCustomDomainExclusions(Value& config, const std::vector<std::string>& domains, bool keep) {
  Value list = Value::MakeArray();
  std::vector<std::string> seen;
  for (const std::string& d : domains) {
    std::string n = NormalizeDomain(d);
    if (n.empty()) return Fail(codes::kInvalidRoutingDomain, "a custom domain is not a valid domain name");
    // Duplicates are compared after normalising: " *.Example.COM. " and "example.com" give one
    // entry, "domain:example.com", at the place of the first.
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    list.Push("domain:" + n);
    seen.push_back(std::move(n));
  }
  const std::string direct = DirectOutbound(config);
  Value rule = FieldRule();
  rule.Append("domain", std::move(list));
  rule.Append("outboundTag", direct);

  if (!keep) {
    Value routing = Value::MakeObject();
    routing.Append("domainStrategy", "AsIs");
    routing.Append("rules", Value(json::Array{std::move(rule)}));
    Slot(config, "routing") = std::move(routing);
    return {};
  }
  Value& routing = RoutingObject(config);
  json::Array previous = TakeRules(routing);
  json::Array rules;
  rules.reserve(previous.size() + 1);
  // The core uses the first rule that matches, so the user's exclusion must precede the service's
  // rules to take effect.
  rules.push_back(std::move(rule));
  std::move(previous.begin(), previous.end(), std::back_inserter(rules));
  routing.Set("rules", Value(std::move(rules)));
  return {};
}

// Routes by process name or path. Mode "exclude" sends the listed applications directly and leaves
// the rest to the existing rules; any other mode sends the listed ones to the proxy and the
// remaining traffic directly.
Result<void> WithAppSplit(Value& config, std::size_t proxyIndex, const Settings& settings) {
  if (!settings.splitEnabled) return {};
  std::vector<std::string> matchers = AppMatchers(settings.splitApps);
  if (matchers.empty()) return Fail(codes::kAppSplitEmpty, "split tunnelling is on but lists no application");
  const std::string direct = DirectOutbound(config);
  // proxyIndex still points at the proxy here because DirectOutbound only appends.
  const std::string proxyTag = EnsureProxyTag(config, proxyIndex);

  Value& routing = RoutingObject(config);
  json::Array previous = TakeRules(routing);
  auto processRule = [&](const std::string& tag) {
    Value rule = FieldRule();
    rule.Append("process", json::StringList(matchers));
    rule.Append("outboundTag", tag);
    return rule;
  };
  json::Array rules;
  rules.reserve(previous.size() + 2);
  if (settings.splitMode == "exclude") {
    // Placed first so that no service rule can claim a listed application's traffic before it is
    // sent out directly.
    rules.push_back(processRule(direct));
    std::move(previous.begin(), previous.end(), std::back_inserter(rules));
  } else {
    std::move(previous.begin(), previous.end(), std::back_inserter(rules));
    rules.push_back(processRule(proxyTag));
    Value rest = FieldRule();
    // This condition matches all TCP and UDP traffic, so the rule must stay last; anything placed
    // after it would not be reached.
    rest.Append("network", "tcp,udp");
    rest.Append("outboundTag", direct);
    rules.push_back(std::move(rest));
  }
  routing.Set("rules", Value(std::move(rules)));
  return {};
}

// Makes the first outbound dial through an added freedom outbound that carries the fragment and
// noise settings. Nothing changes when both options are off or when the first outbound is not a
// proxy.
Result<void> WithConnectionEvasion(Value& config, const Settings& settings) {
  if (!settings.fragment && !settings.noise) return {};
  Value& outbounds = Slot(config, "outbounds");
  // The size test must come first, since front() on an empty array is undefined.
  if (outbounds.Size() == 0 || !outbounds.AsArray().front().IsObject() ||
      !IsProxyOutbound(outbounds.AsArray().front())) {
    return Fail(codes::kCoreConfigHasNoProxyOutbound, "connection evasion needs a proxy as the first outbound");
  }
  const std::string tag = UniqueTag(outbounds, "qorvs-client-transport");

  Value& first = outbounds.MutableArray().front();
  Value& stream = Slot(first, "streamSettings");
  if (!stream.IsObject()) stream = Value::MakeObject();
  Value& sockopt = Slot(stream, "sockopt");
  if (!sockopt.IsObject()) sockopt = Value::MakeObject();
  std::string previous;
  // Copied before the next Set overwrites it; the old value is needed below to continue the chain.
  if (const Value* p = sockopt.Find("dialerProxy"); p != nullptr && p->IsString()) previous = p->AsString();
  sockopt.Set("dialerProxy", tag);

  Value transportSettings = Value::MakeObject();
  transportSettings.Append("domainStrategy", "AsIs");
  if (settings.fragment) {
    // Values outside the range fall back to the default instead of being clamped: 1500 is kept,
    // while 1501 and 0 both become 50. For the interval 0 is valid, and 1001 becomes 10.
    const int length = (settings.fragmentLength >= 1 && settings.fragmentLength <= 1500) ? settings.fragmentLength : 50;
    const int interval =
        (settings.fragmentInterval >= 0 && settings.fragmentInterval <= 1000) ? settings.fragmentInterval : 10;
    Value fragment = Value::MakeObject();
    fragment.Append("packets", "tlshello");
    // The field takes a range, and equal ends make it a fixed value, as in "50-50".
    fragment.Append("length", std::to_string(length) + "-" + std::to_string(length));
    fragment.Append("interval", std::to_string(interval) + "-" + std::to_string(interval));
    transportSettings.Append("fragment", std::move(fragment));
  }
  if (settings.noise) {
    Value noise = Value::MakeObject();
    noise.Append("type", "rand");
    noise.Append("packet", "10-20");
    noise.Append("delay", "10-16");
    noise.Append("applyTo", "ip");
    transportSettings.Append("noises", Value(json::Array{std::move(noise)}));
  }
  Value transport = Value::MakeObject();
  transport.Append("tag", tag);
  transport.Append("protocol", "freedom");
  transport.Append("settings", std::move(transportSettings));
  // An existing dialer chain continues behind the transport outbound.
  if (!Trim(previous).empty()) {
    Value chain = Value::MakeObject();
    chain.Append("dialerProxy", previous);
    Value ts = Value::MakeObject();
    ts.Append("sockopt", std::move(chain));
    transport.Append("streamSettings", std::move(ts));
  }
  // Growing the array can move its elements, so first, stream and sockopt must not be used after
  // this call.
  outbounds.Push(std::move(transport));
  return {};
}

}  // namespace internal

// Returns the lower-case ASCII form of a domain, or an empty string if it is not acceptable. "
// *.Example.COM. " loses its spaces, one trailing dot and the wildcard, and becomes "example.com".
// IP addresses, URLs and names with a port are refused.
std::string NormalizeDomain(std::string_view text) {
  std::string_view t = internal::Trim(text);
  // The dot goes before the wildcard is checked, so "*." shrinks to "*" and is refused by the
  // character test below.
  if (t.ends_with(".")) t.remove_suffix(1);
  if (t.size() > 1 && t.starts_with("*.")) t.remove_prefix(2);
  if (t.empty() || t.size() > 253 || t.find_first_of("/:") != std::string_view::npos) return {};
  // The STD3 rules allow only letters, digits and hyphens among the ASCII
  // characters of a label; some IDNA libraries drop others ("_") silently,
  // which would route a different domain than the one the user typed.
  auto ldh = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  };
  if (!std::all_of(t.begin(), t.end(), ldh)) return {};
  std::optional<std::string> ascii = IdnaToAscii(t);
  if (!ascii || !std::all_of(ascii->begin(), ascii->end(), ldh)) return {};
  std::string d = internal::Lower(*ascii);
  // Length is checked again because the ASCII form of an international name can be longer than the
  // text typed.
  if (d.empty() || d.size() > 253 || internal::IsDottedQuad(d)) return {};
  std::string_view rest = d;
  // Labels are checked after conversion, since IDNA can turn other characters, such as a
  // full-width stop, into dots. An empty label refuses "a..b".
  while (true) {
    const auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return {};
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return d;
}

// Turns the user's application entries into process matchers, without duplicates and in input
// order. A bare name gives two spellings, so "Tool.exe" yields "Tool" and "tool"; a path gives
// one, with forward slashes and its case and extension kept.
std::vector<std::string> AppMatchers(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const std::string& entry : apps) {
    std::string_view t = internal::Trim(entry);
    if (t.empty()) continue;
    if (t.find_first_of("/\\") == std::string_view::npos) {
      // Just the spellings ".exe" and ".EXE" are removed, so "x.Exe" stays whole. An entry of
      // ".exe" alone becomes empty and is discarded by add.
      if (t.size() >= 4 && t.ends_with(".exe")) t.remove_suffix(4);
      if (t.size() >= 4 && t.ends_with(".EXE")) t.remove_suffix(4);
      add(std::string(t));
      add(internal::Lower(t));
      continue;
    }
    std::string path(t);
    std::replace(path.begin(), path.end(), '\\', '/');
    add(std::move(path));
  }
  return out;
}

}  // namespace qorv::coreconf
