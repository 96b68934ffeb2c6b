/*
 * Turns the JSON text of a configuration into a Config record, refusing it at the first member of
 * the wrong shape. LoadConfig parses the text, wraps the root in an Obj and walks the sections in
 * a fixed order, handing inbounds, outbounds, rules and DNS to loaders that return either a record
 * or an error. An Obj pairs a pointer into the parsed document with a dotted path, so an error
 * raised deep in a loader still names its member. Absent sections become empty Obj values whose
 * lookups give defaults, so even "{}" loads, with no inbounds or outbounds.
 */
#include "core/config.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"

namespace qorv::core {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error Bad(const std::string& path, std::string_view what) {
  return Error(codes::kInvalidConfig, path + ": " + std::string(what));
}

// A view of one object member with its dotted path for messages.
class Obj {
 public:
  // Holds a bare pointer and owns nothing: the parsed document must outlive each Obj made from it.
  // A null pointer stands for an absent object.
  Obj(const json::Value* v, std::string path) : v_(v), path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The root has an empty path, so its members read "log" rather than ".log"; deeper ones join up
  // as "routing.rules[0].port".
  std::string Sub(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }
  // Treats an explicit JSON null like a missing member, and finds nothing in an absent object. The
  // typed readers below rely on this to fall back to their defaults in both cases.
  const json::Value* Get(std::string_view key) const {
    const json::Value* m = v_ ? v_->Find(key) : nullptr;
    return (m && !m->IsNull()) ? m : nullptr;
  }

  Result<std::string> String(std::string_view key, std::string def = {}) const {
    const json::Value* m = Get(key);
    if (!m) return def;
    if (!m->IsString()) return std::unexpected(Bad(Sub(key), "expected a string"));
    return m->AsString();
  }
  Result<bool> Bool(std::string_view key, bool def = false) const {
    const json::Value* m = Get(key);
    if (!m) return def;
    if (!m->IsBool()) return std::unexpected(Bad(Sub(key), "expected true or false"));
    return m->AsBool();
  }
  Result<std::uint32_t> Uint(std::string_view key, std::uint32_t def = 0) const {
    const json::Value* m = Get(key);
    if (!m) return def;
    auto n = m->AsUint64();
    // The missing-value test must come before the dereference. Anything above 4294967295 is
    // refused here, so the cast below cannot truncate.
    if (!m->IsNumber() || !n || *n > 0xffffffffu) return std::unexpected(Bad(Sub(key), "expected a non-negative integer"));
    return static_cast<std::uint32_t>(*n);
  }
  // A port as a number or a numeric text.
  Result<std::optional<std::uint16_t>> Port(std::string_view key) const {
    const json::Value* m = Get(key);
    if (!m) return std::optional<std::uint16_t>();
    std::optional<std::uint64_t> n;
    if (m->IsNumber()) {
      n = m->AsUint64();
    } else if (m->IsString()) {
      std::uint64_t x = 0;
      const auto& s = m->AsString();
      auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), x);
      // The whole text must be digits: "443" gives 443, while "443x" stops early and " 443" or
      // "-1" do not parse at all. In those cases n stays empty and the check below reports the
      // error.
      if (e == std::errc() && p == s.data() + s.size() && !s.empty()) n = x;
    }
    if (!n || *n > 65535) return std::unexpected(Bad(Sub(key), "expected a port number (0-65535)"));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
  }
  // A list of texts; a lone text counts as a list of one.
  Result<std::vector<std::string>> Strings(std::string_view key) const {
    std::vector<std::string> out;
    const json::Value* m = Get(key);
    if (!m) return out;
    if (m->IsString()) {
      out.push_back(m->AsString());
      return out;
    }
    if (!m->IsArray()) return std::unexpected(Bad(Sub(key), "expected a list of strings"));
    for (std::size_t i = 0; i < m->AsArray().size(); ++i) {
      const auto& e = m->AsArray()[i];
      // The index goes into the path, so a bad third entry is reported as, say,
      // "routing.rules[0].domain[2]".
      if (!e.IsString()) return std::unexpected(Bad(Sub(key) + "[" + std::to_string(i) + "]", "expected a string"));
      out.push_back(e.AsString());
    }
    return out;
  }
  Result<Obj> Object(std::string_view key) const {
    const json::Value* m = Get(key);
    // An absent object is no error. The result keeps its path, so a caller can still name a member
    // inside it, as LoadInbound does for missing accounts.
    if (!m) return Obj(nullptr, Sub(key));
    if (!m->IsObject()) return std::unexpected(Bad(Sub(key), "expected an object"));
    return Obj(m, Sub(key));
  }
  // Each element of an array member must be an object.
  Result<std::vector<Obj>> Objects(std::string_view key) const {
    std::vector<Obj> out;
    const json::Value* m = Get(key);
    if (!m) return out;
    if (!m->IsArray()) return std::unexpected(Bad(Sub(key), "expected a list"));
    for (std::size_t i = 0; i < m->AsArray().size(); ++i) {
      const auto& e = m->AsArray()[i];
      std::string p = Sub(key) + "[" + std::to_string(i) + "]";
      if (!e.IsObject()) return std::unexpected(Bad(p, "expected an object"));
      // Stores the address of the element inside the document, so the returned list is valid only
      // as long as the document is.
      out.emplace_back(&e, p);
    }
    return out;
  }
  // Null when the object was absent; test it before dereferencing.
  const json::Value* Raw() const { return v_; }

 private:
  const json::Value* v_;
  std::string path_;
};

// Evaluates a Result, returns its error from the enclosing function, or else declares var with the
// value. It expands to several statements, so it needs a braced scope, and a name can be used only
// once per scope because var and var_r are both declared there.
#define TRY(var, expr)                           \
  auto var##_r = (expr);                         \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Missing names and passwords become empty strings, so an empty object still counts as one
// account.
Result<std::vector<Account>> LoadAccounts(const Obj& o, std::string_view key, std::string_view userKey) {
  std::vector<Account> out;
  TRY(list, o.Objects(key));
  for (auto& a : list) {
    TRY(user, a.String(userKey));
    TRY(pass, a.String("pass"));
    out.push_back({user, pass});
  }
  return out;
}

Result<InboundConfig> LoadInbound(const Obj& o) {
  InboundConfig in;
  TRY(tag, o.String("tag"));
  TRY(protocol, o.String("protocol"));
  if (protocol.empty()) return std::unexpected(Bad(o.Sub("protocol"), "missing"));
  in.tag = tag;
  in.protocol = Lower(protocol);
  TRY(listen, o.String("listen", "127.0.0.1"));
  in.listen = listen;
  TRY(port, o.Port("port"));
  // Only a tun inbound may leave out the port, which is then stored as 0. For other protocols
  // absence is the error, not the value 0.
  if (!port && in.protocol != "tun") return std::unexpected(Bad(o.Sub("port"), "missing"));
  in.port = port.value_or(0);
  TRY(settings, o.Object("settings"));
  // Kept as a value, not a pointer, since the parsed document is gone once LoadConfig returns.
  if (settings.Raw()) in.settings = *settings.Raw();
  TRY(accounts, LoadAccounts(settings, "accounts", "user"));
  in.accounts = std::move(accounts);
  TRY(udp, settings.Bool("udp"));
  in.udp = udp;
  TRY(auth, settings.String("auth", "noauth"));
  // The auth text serves only this check and gets no field of its own; it remains readable in the
  // settings member.
  if (in.protocol == "socks" && auth == "password" && in.accounts.empty())
    return std::unexpected(Bad(settings.Sub("accounts"), "password authentication needs at least one account"));
  TRY(sniff, o.Object("sniffing"));
  TRY(enabled, sniff.Bool("enabled"));
  TRY(dest, sniff.Strings("destOverride"));
  TRY(routeOnly, sniff.Bool("routeOnly"));
  // Filled by position, so the order must match the fields of Sniffing.
  in.sniffing = {enabled, dest, routeOnly};
  return in;
}

Result<std::vector<ServerConfig>> LoadServers(const Obj& settings) {
  std::vector<ServerConfig> out;
  TRY(list, settings.Objects("servers"));
  for (auto& s : list) {
    ServerConfig sc;
    TRY(address, s.String("address"));
    if (address.empty()) return std::unexpected(Bad(s.Sub("address"), "missing"));
    TRY(port, s.Port("port"));
    // Stricter than for inbounds: an explicit 0 is refused like a missing port.
    if (!port || *port == 0) return std::unexpected(Bad(s.Sub("port"), "missing"));
    TRY(users, LoadAccounts(s, "users", "user"));
    sc.address = address;
    sc.port = *port;
    sc.users = std::move(users);
    out.push_back(std::move(sc));
  }
  return out;
}

Result<FragmentConfig> LoadFragment(const Obj& f) {
  FragmentConfig fc;
  // The mere presence of the object switches fragmenting on: "fragment": {} gives "tlshello",
  // lengths 100-200 and intervals 10-20, while an absent or null member leaves enabled false.
  if (!f.Raw()) return fc;
  fc.enabled = true;
  TRY(packets, f.String("packets", "tlshello"));
  fc.packets = packets;
  if (packets != "tlshello") {
    std::uint32_t a, b;
    // The bounds are parsed only to validate the text, which is what the record keeps. "1-3"
    // passes; "0-3" fails because the range must start at 1 or more.
    if (!ParseRange(packets, a, b) || a == 0) return std::unexpected(Bad(f.Sub("packets"), "expected \"tlshello\" or a range such as \"1-3\""));
  }
  // Lengths and intervals come as "a-b" texts or plain numbers.
  for (auto [key, lo, hi] : {std::tuple{"length", &fc.lengthMin, &fc.lengthMax},
                             std::tuple{"interval", &fc.intervalMin, &fc.intervalMax}}) {
    const json::Value* m = f.Get(key);
    std::string text;
    if (!m) {
      // The key is a const char*, so it is wrapped in a std::string to compare the text instead of
      // the pointers.
      text = std::string(key) == "length" ? "100-200" : "10-20";
    } else if (m->IsString()) {
      text = m->AsString();
    } else if (m->IsNumber()) {
      text = m->NumberText();
    } else {
      return std::unexpected(Bad(f.Sub(key), "expected a range such as \"10-20\""));
    }
    // The pointers lead into fc, so the bounds land directly in the record. A plain number such as
    // 15 becomes the range 15-15.
    if (!ParseRange(text, *lo, *hi)) return std::unexpected(Bad(f.Sub(key), "expected a range such as \"10-20\""));
  }
  // Testing the minimum is enough, as ParseRange guarantees that the maximum is not lower.
  // Intervals may be 0.
  if (fc.lengthMin == 0) return std::unexpected(Bad(f.Sub("length"), "must be at least 1"));
  return fc;
}

Result<std::vector<NoiseConfig>> LoadNoises(const Obj& settings) {
  std::vector<NoiseConfig> out;
  TRY(list, settings.Objects("noises"));
  for (auto& n : list) {
    NoiseConfig nc;
    TRY(type, n.String("type", "rand"));
    TRY(packet, n.String("packet"));
    TRY(applyTo, n.String("applyTo", "ip"));
    nc.type = Lower(type);
    nc.packet = packet;
    nc.applyTo = Lower(applyTo);
    if (nc.type == "rand") {
      // For "rand" the packet is a length range, so leaving it out is an error: an empty text is
      // no range. Checking only the upper bound covers both.
      if (!ParseRange(packet, nc.randMin, nc.randMax) || nc.randMax > 65000)
        return std::unexpected(Bad(n.Sub("packet"), "expected a length range such as \"10-20\""));
    } else if (nc.type == "str") {
      nc.payload = packet;
    } else if (nc.type == "base64") {
      auto d = Base64Decode(packet);
      if (!d) return std::unexpected(Bad(n.Sub("packet"), "not valid base64"));
      nc.payload = *d;
    } else {
      return std::unexpected(Bad(n.Sub("type"), "expected \"rand\", \"str\" or \"base64\""));
    }
    const json::Value* d = n.Get("delay");
    // An absent delay means 0-0. The "?" for any other JSON type is a text ParseRange cannot read,
    // which sends it to the same error as a malformed range.
    std::string delay = d ? (d->IsString() ? d->AsString() : d->IsNumber() ? d->NumberText() : "?") : "0";
    if (!ParseRange(delay, nc.delayMin, nc.delayMax) || nc.delayMax > 60000)
      return std::unexpected(Bad(n.Sub("delay"), "expected a range of milliseconds such as \"10-16\""));
    if (nc.applyTo != "ip" && nc.applyTo != "ipv4" && nc.applyTo != "ipv6")
      return std::unexpected(Bad(n.Sub("applyTo"), "expected \"ip\", \"ipv4\" or \"ipv6\""));
    out.push_back(std::move(nc));
  }
  return out;
}

Result<OutboundConfig> LoadOutbound(const Obj& o) {
  OutboundConfig out;
  TRY(tag, o.String("tag"));
  TRY(protocol, o.String("protocol"));
  if (protocol.empty()) return std::unexpected(Bad(o.Sub("protocol"), "missing"));
  out.tag = tag;
  out.protocol = Lower(protocol);
  TRY(settings, o.Object("settings"));
  if (settings.Raw()) out.settings = *settings.Raw();
  // Each branch reads only the settings its protocol uses. A protocol without a branch is accepted
  // here and keeps just its raw settings; the fields of the other branches stay at their initial
  // values.
  if (out.protocol == "freedom") {
    TRY(ds, settings.String("domainStrategy", "AsIs"));
    TRY(redirect, settings.String("redirect"));
    TRY(frag, settings.Object("fragment"));
    TRY(fc, LoadFragment(frag));
    TRY(noises, LoadNoises(settings));
    out.domainStrategy = ds;
    out.redirect = redirect;
    out.fragment = fc;
    out.noises = std::move(noises);
  } else if (out.protocol == "blackhole") {
    TRY(resp, settings.Object("response"));
    TRY(type, resp.String("type", "none"));
    out.blackholeResponse = Lower(type);
  } else if (out.protocol == "socks" || out.protocol == "http") {
    TRY(servers, LoadServers(settings));
    if (servers.empty()) return std::unexpected(Bad(settings.Sub("servers"), "at least one server is required"));
    out.servers = std::move(servers);
  } else if (out.protocol == "dns") {
    TRY(address, settings.String("address"));
    TRY(port, settings.Port("port"));
    out.dnsAddress = address;
    // 53 applies only when the port is absent; an explicit 0 is kept.
    out.dnsPort = port.value_or(53);
  }
  TRY(stream, o.Object("streamSettings"));
  if (stream.Raw()) out.streamSettings = *stream.Raw();
  // Works without streamSettings too: the absent parent yields an absent sockopt, and the reads
  // below give "", "AsIs" and 0.
  TRY(sockopt, stream.Object("sockopt"));
  TRY(dialer, sockopt.String("dialerProxy"));
  TRY(sds, sockopt.String("domainStrategy", "AsIs"));
  TRY(mark, sockopt.Uint("mark"));
  out.dialerProxy = dialer;
  out.sockoptDomainStrategy = sds;
  out.mark = mark;
  // The proxy chain of outbounds with a "proxySettings" member is the older
  // spelling of the same idea.
  TRY(proxy, o.Object("proxySettings"));
  TRY(ptag, proxy.String("tag"));
  // The sockopt spelling wins: with dialerProxy "a" and a proxySettings tag "b" the result is "a";
  // "b" is used only when the first is empty.
  if (out.dialerProxy.empty()) out.dialerProxy = ptag;
  return out;
}

Result<RuleConfig> LoadRule(const Obj& r, std::size_t index) {
  RuleConfig rc;
  rc.index = index;
  TRY(type, r.String("type", "field"));
  if (type != "field") return std::unexpected(Bad(r.Sub("type"), "only \"field\" rules are supported"));
  TRY(outboundTag, r.String("outboundTag"));
  TRY(balancerTag, r.String("balancerTag"));
  TRY(ruleTag, r.String("ruleTag"));
  // At least one target is required. Both may be given, and both are then kept for later code to
  // choose from.
  if (outboundTag.empty() && balancerTag.empty())
    return std::unexpected(Bad(r.Path(), "needs \"outboundTag\" or \"balancerTag\""));
  rc.outboundTag = outboundTag;
  rc.balancerTag = balancerTag;
  rc.ruleTag = ruleTag;
  TRY(inboundTag, r.Strings("inboundTag"));
  TRY(domain, r.Strings("domain"));
  TRY(domains, r.Strings("domains"));
  TRY(ip, r.Strings("ip"));
  TRY(source, r.Strings("source"));
  TRY(protocol, r.Strings("protocol"));
  TRY(process, r.Strings("process"));
  rc.inboundTag = std::move(inboundTag);
  rc.domain = std::move(domain);
  // Both spellings feed one list, "domain" entries first; duplicates are not removed.
  rc.domain.insert(rc.domain.end(), domains.begin(), domains.end());
  rc.ip = std::move(ip);
  rc.source = std::move(source);
  rc.protocol = std::move(protocol);
  rc.process = std::move(process);
  // Ports stay text at this stage, so the number 443 and the text "443" give the same record. The
  // list syntax is not checked here, and an absent member leaves the string empty.
  for (auto [key, dst] : {std::pair{"port", &rc.port}, std::pair{"sourcePort", &rc.sourcePort}}) {
    const json::Value* p = r.Get(key);
    if (!p) continue;
    if (p->IsNumber()) {
      *dst = p->NumberText();
    } else if (p->IsString()) {
      *dst = p->AsString();
    } else {
      return std::unexpected(Bad(r.Sub(key), "expected a port, or a text such as \"53,443,1000-2000\""));
    }
  }
  TRY(network, r.String("network"));
  rc.network = Lower(network);
  return rc;
}

Result<DnsConfig> LoadDns(const Obj& d) {
  DnsConfig dc;
  TRY(hosts, d.Object("hosts"));
  if (hosts.Raw()) {
    // Values are inspected directly instead of through Get, so a null value is an error here, not
    // an absent member. Names are lowered, and entries that become equal that way stay side by
    // side in the list.
    for (const auto& [k, v] : hosts.Raw()->AsObject()) {
      std::vector<std::string> addrs;
      if (v.IsString()) {
        addrs.push_back(v.AsString());
      } else if (v.IsArray()) {
        for (const auto& e : v.AsArray()) {
          if (!e.IsString()) return std::unexpected(Bad(hosts.Sub(k), "expected an address or a list of addresses"));
          addrs.push_back(e.AsString());
        }
      } else {
        return std::unexpected(Bad(hosts.Sub(k), "expected an address or a list of addresses"));
      }
      dc.hosts.emplace_back(Lower(k), std::move(addrs));
    }
  }
  // Read by hand because the list may mix bare addresses with objects, which Objects would refuse.
  const json::Value* servers = d.Get("servers");
  if (servers) {
    if (!servers->IsArray()) return std::unexpected(Bad(d.Sub("servers"), "expected a list"));
    for (std::size_t i = 0; i < servers->AsArray().size(); ++i) {
      const auto& s = servers->AsArray()[i];
      std::string p = d.Sub("servers") + "[" + std::to_string(i) + "]";
      DnsServerConfig sc;
      if (s.IsString()) {
        // A bare text is stored whole, without splitting off a scheme or port; the port field
        // keeps its default of 53.
        sc.address = s.AsString();
      } else if (s.IsObject()) {
        // Wrapping the element with its indexed path makes errors read like
        // "dns.servers[1].address: missing".
        Obj so(&s, p);
        TRY(address, so.String("address"));
        if (address.empty()) return std::unexpected(Bad(so.Sub("address"), "missing"));
        TRY(port, so.Port("port"));
        TRY(domains, so.Strings("domains"));
        sc.address = address;
        sc.port = port.value_or(53);
        sc.domains = std::move(domains);
      } else {
        return std::unexpected(Bad(p, "expected an address or an object"));
      }
      dc.servers.push_back(std::move(sc));
    }
  }
  TRY(qs, d.String("queryStrategy", "UseIP"));
  TRY(disableCache, d.Bool("disableCache"));
  TRY(tag, d.String("tag"));
  dc.queryStrategy = qs;
  dc.disableCache = disableCache;
  dc.tag = tag;
  return dc;
}

}  // namespace

// "10-20" gives 10 and 20, "5" gives 5 and 5, and blanks around either number are allowed.
// "20-10", "-5" and "1-2-3" fail. On failure the outputs may already be partly written ("10-x"
// sets lo to 10), so use them only after a true result.
bool ParseRange(std::string_view text, std::uint32_t& lo, std::uint32_t& hi) {
  auto num = [](std::string_view s, std::uint32_t& v) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // from_chars reports values too large for 32 bits through e and stops at the first non-digit,
    // so p must have reached the end for the text to count as a number.
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && e == std::errc() && p == s.data() + s.size();
  };
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!num(text, lo)) return false;
    hi = lo;
    return true;
  }
  return num(text.substr(0, dash), lo) && num(text.substr(dash + 1), hi) && lo <= hi;
}

Result<Config> LoadConfig(std::string_view text) {
  // The depth limit bounds how deeply nested a document the parser accepts.
  auto doc = json::Parse(text, {.maxDepth = 64});
  if (!doc) return std::unexpected(Error(codes::kInvalidConfig, doc.error().Message()));
  if (!doc->IsObject()) return std::unexpected(Error(codes::kInvalidConfig, "the configuration must be a JSON object"));
  // root and every Obj derived from it point into doc, which therefore has to stay alive until the
  // end of this function.
  Obj root(&*doc, "");
  Config c;

  TRY(log, root.Object("log"));
  TRY(level, log.String("loglevel", "warning"));
  TRY(errorPath, log.String("error"));
  TRY(accessPath, log.String("access"));
  TRY(dnsLog, log.Bool("dnsLog"));
  c.log.level = Lower(level);
  static constexpr std::string_view kLevels[] = {"debug", "info", "warning", "error", "none"};
  if (std::find(std::begin(kLevels), std::end(kLevels), c.log.level) == std::end(kLevels))
    return std::unexpected(Bad("log.loglevel", "expected debug, info, warning, error or none"));
  // "none" is folded into the empty string, so code using the record has one form of "no file" to
  // test. The comparison is case-sensitive, unlike that of the level.
  c.log.error = errorPath == "none" ? "" : errorPath;
  c.log.access = accessPath == "none" ? "" : accessPath;
  c.log.dnsLog = dnsLog;

  TRY(inbounds, root.Objects("inbounds"));
  for (auto& o : inbounds) {
    TRY(in, LoadInbound(o));
    c.inbounds.push_back(std::move(in));
  }
  TRY(outbounds, root.Objects("outbounds"));
  for (auto& o : outbounds) {
    TRY(out, LoadOutbound(o));
    c.outbounds.push_back(std::move(out));
  }
  TRY(routing, root.Object("routing"));
  TRY(ds, routing.String("domainStrategy", "AsIs"));
  // Matched exactly, so "asis" is refused. The domainStrategy members of outbounds, in contrast,
  // are passed on unchecked.
  if (ds != "AsIs" && ds != "IPIfNonMatch" && ds != "IPOnDemand")
    return std::unexpected(Bad("routing.domainStrategy", "expected AsIs, IPIfNonMatch or IPOnDemand"));
  c.routing.domainStrategy = ds;
  TRY(rules, routing.Objects("rules"));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The index is the position in the JSON list, so a message about a rule can point at the entry
    // the user wrote.
    TRY(rule, LoadRule(rules[i], i));
    c.routing.rules.push_back(std::move(rule));
  }
  TRY(balancers, routing.Objects("balancers"));
  for (auto& b : balancers) {
    TRY(tag, b.String("tag"));
    TRY(selector, b.Strings("selector"));
    if (tag.empty()) return std::unexpected(Bad(b.Sub("tag"), "missing"));
    c.routing.balancers.push_back({tag, selector});
  }
  TRY(dns, root.Object("dns"));
  TRY(dc, LoadDns(dns));
  c.dns = std::move(dc);

  TRY(policy, root.Object("policy"));
  TRY(levels, policy.Object("levels"));
  // Only level "0" is read; other levels have no effect. If any of the three nested objects is
  // missing, the defaults 4, 300, 2 and 5 apply.
  TRY(level0, levels.Object("0"));
  TRY(handshake, level0.Uint("handshake", 4));
  TRY(connIdle, level0.Uint("connIdle", 300));
  TRY(uplinkOnly, level0.Uint("uplinkOnly", 2));
  TRY(downlinkOnly, level0.Uint("downlinkOnly", 5));
  // Filled by position: reordering the fields of PolicyConfig would silently swap timeouts, as all
  // four share one type.
  c.policy = {handshake, connIdle, uplinkOnly, downlinkOnly};

  TRY(env, root.Object("env"));
  // Looks in the document's own "env" object, not in the process environment; assetDir is empty
  // when the member is absent.
  TRY(asset, env.String(kAssetLocationKey));
  c.assetDir = asset;
  return c;
}

}  // namespace qorv::core
