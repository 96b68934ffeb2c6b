/*
 * Compiles routing configuration into rules and picks an outbound for each connection. Build loads
 * the geo lists the rules name, turns domains, addresses and ports into matchers, and fails on the
 * first entry it cannot use. FirstMatch then walks the rules in order, and the first whose
 * conditions all hold wins; when none does, Chosen falls back to the first outbound. Pick may
 * suspend for a process lookup or DNS and then walks the rules again from the top, while PickNow
 * decides without suspending. What was learned in between is stored in the Metadata, where the
 * next walk finds it.
 */
#include "core/routing/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "base/fs.h"
#include "core/dns/dns.h"
#include "core/outbounds/outbound.h"
#include "core/routing/geo.h"

namespace qorv::core {
namespace {

__extension__ typedef unsigned __int128 U128;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

Error Bad(std::size_t rule, std::string_view what) {
  return Error(codes::kInvalidConfig, "routing.rules[" + std::to_string(rule) + "]: " + std::string(what));
}

// A host matches when any one pattern of any kind fits. Full, suffix and substring patterns are
// stored in lower case and the host is compared as given, so it should arrive in lower case.
// Regular expressions are kept as written and may match anywhere in the host.
class DomainMatcher {
 public:
  bool Empty() const { return subs_.empty() && full_.empty() && suffix_.empty() && regex_.empty(); }
  void AddPlain(std::string s) { subs_.push_back(Lower(std::move(s))); }
  void AddFull(std::string s) { full_.insert(Lower(std::move(s))); }
  void AddDomain(std::string s) { suffix_.insert(Lower(std::move(s))); }
  bool AddRegex(const std::string& s) {
    auto re = std::make_unique<RE2>(s, RE2::Quiet);
    if (!re->ok()) return false;
    regex_.push_back(std::move(re));
    return true;
  }
  bool Match(const std::string& host) const {
    if (host.empty()) return false;
    if (full_.count(host)) return true;
    if (!suffix_.empty()) {
      std::string_view h = host;
      // Strips one label at a time, so the cost follows the host's depth and not the number of
      // patterns. For "a.example.com" it tries "a.example.com", "example.com" and "com"; the
      // pattern "example.com" thus covers itself and its subdomains but not "notexample.com".
      for (;;) {
        if (suffix_.count(std::string(h))) return true;
        auto dot = h.find('.');
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
      }
    }
    for (const auto& s : subs_)
      if (host.find(s) != std::string::npos) return true;
    for (const auto& re : regex_)
      if (RE2::PartialMatch(host, *re)) return true;
    return false;
  }

 private:
  std::vector<std::string> subs_;
  std::unordered_set<std::string> full_, suffix_;
  std::vector<std::unique_ptr<RE2>> regex_;
};

// Keeps addresses as inclusive integer ranges, IPv4 and IPv6 apart. Seal must run after the last
// Add and before the first Match, because the binary search in In relies on sorted ranges that do
// not overlap.
class IpMatcher {
 public:
  bool Empty() const { return v4_.empty() && v6_.empty() && negated_.empty(); }
  void Add(const std::string& bytes, unsigned prefix) {
    if (bytes.size() == 4) {
      std::uint32_t v = 0;
      for (unsigned char c : bytes) v = v << 8 | c;
      std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
      v4_.push_back({v & mask, (v & mask) | ~mask});
    } else {
      U128 v = 0;
      for (unsigned char c : bytes) v = v << 8 | c;
      U128 mask = prefix == 0 ? 0 : ~U128{0} << (128 - prefix);
      v6_.push_back({v & mask, (v & mask) | ~mask});
    }
  }
  void AddNegated(std::unique_ptr<IpMatcher> m) { negated_.push_back(std::move(m)); }
  void Seal() {
    Merge(v4_);
    Merge(v6_);
    for (auto& n : negated_) n->Seal();
  }
  bool Match(const asio::ip::address& a) const {
    if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
      auto v4 = a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      if (In(v4_, v4.to_uint())) return true;
    } else {
      U128 v = 0;
      for (unsigned char c : a.to_v6().to_bytes()) v = v << 8 | c;
      if (In(v6_, v)) return true;
    }
    // Each negated list is asked on its own: being outside one of them is enough. Merging them
    // into one matcher would instead demand an address outside all of them.
    for (const auto& n : negated_)
      if (!n->Match(a)) return true;
    return false;
  }

 private:
  template <class T>
  static void Merge(std::vector<std::pair<T, T>>& v) {
    std::sort(v.begin(), v.end());
    std::vector<std::pair<T, T>> out;
    for (const auto& r : v) {
      // Sorted by start, a range can only overlap the last one kept. [1,5] and [3,9] become [1,9];
      // the max keeps [1,9] whole when [3,5] follows it.
      if (!out.empty() && r.first <= out.back().second) out.back().second = std::max(out.back().second, r.second);
      else out.push_back(r);
    }
    v.swap(out);
  }
  template <class T>
  static bool In(const std::vector<std::pair<T, T>>& v, T x) {
    // Finds the first range that starts after x, so only the one before it can hold x. With
    // [10,20] and [30,40], x = 25 lands on the second, and the first ends at 20: no match.
    auto it = std::upper_bound(v.begin(), v.end(), x, [](T val, const std::pair<T, T>& r) { return val < r.first; });
    return it != v.begin() && x <= std::prev(it)->second;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
  std::vector<std::unique_ptr<IpMatcher>> negated_;
};

using PortRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

bool ParsePorts(const std::string& text, PortRanges& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::uint32_t lo, hi;
    // The upper bound is checked before the values are narrowed to 16 bits; otherwise 65616 would
    // silently become port 80.
    if (!ParseRange(std::string_view(text).substr(start, comma - start), lo, hi) || hi > 65535) return false;
    out.push_back({static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)});
    // For "80,443" start goes 0, 3, 7, and 7 is past the size of 6, which ends the loop.
    start = comma + 1;
  }
  return !out.empty();
}

bool InPorts(const PortRanges& r, std::uint16_t p) {
  return std::any_of(r.begin(), r.end(), [&](const auto& x) { return p >= x.first && p <= x.second; });
}

// Geo files are read once per build and only for the codes rules name.
struct GeoData {
  std::string dir;
  std::set<std::string> ipCodes, siteCodes;
  std::map<std::string, geo::IpList> ips;
  std::map<std::string, std::vector<geo::Domain>> sites;

  Result<void> Load() {
    for (auto [name, codes, isIp] : {std::tuple{"geoip.dat", &ipCodes, true}, std::tuple{"geosite.dat", &siteCodes, false}}) {
      if (codes->empty()) continue;
      if (dir.empty())
        return Fail(codes::kGeodataMissing, std::string(name) + " is needed by a rule but no asset folder is set");
      std::string path = dir + "/" + name;
      auto data = fs::ReadFile(path, std::size_t{256} << 20);
      if (!data) return Fail(codes::kGeodataMissing, "cannot read " + path + ": " + data.error().Text());
      if (isIp) {
        auto r = geo::ParseGeoIp(*data, *codes);
        if (!r) return std::unexpected(r.error());
        ips = std::move(*r);
      } else {
        auto r = geo::ParseGeoSite(*data, *codes);
        if (!r) return std::unexpected(r.error());
        sites = std::move(*r);
      }
      // Every code asked for must have come back from the parser. Build relies on this when it
      // fetches lists with at(), which throws on a missing key.
      for (const auto& c : *codes)
        if ((isIp && !ips.count(c)) || (!isIp && !sites.count(c)))
          return Fail(codes::kGeodataMissing, std::string(name) + " has no list \"" + Lower(c) + "\"");
    }
    return {};
  }
};

std::string SiteCode(std::string_view token) {  // "geosite:cn@ads" -> "CN"
  // Drops the 8 characters of "geosite:". The token must start with them, as remove_prefix does
  // not check the length.
  token.remove_prefix(8);
  return Upper(std::string(token.substr(0, token.find('@'))));
}

}  // namespace

// One compiled rule. An empty list or unset optional sets no condition, and all the conditions
// present must hold together. After Build either target is set or balancer has at least one
// candidate, which Target depends on.
struct Router::Rule {
  const RuleConfig* config = nullptr;
  std::string outboundTag;
  std::vector<Outbound*> balancer;  // candidates when the rule names a balancer
  std::vector<std::string> inbound;
  std::optional<DomainMatcher> domain;
  std::optional<IpMatcher> ip, source;
  PortRanges port, sourcePort;
  bool tcp = true, udp = true, hasNetwork = false;
  std::vector<std::string> protocol;
  std::vector<std::string> process;
  Outbound* target = nullptr;
};

Router::~Router() = default;

Result<std::unique_ptr<Router>> Router::Build(const RoutingConfig& c, const std::vector<Outbound*>& outbounds,
                                              const std::string& assetDir, ProcessResolver* processes) {
  std::unique_ptr<Router> r(new Router());
  r->strategy_ = c.domainStrategy;
  r->outbounds_ = outbounds;
  r->processes_ = processes;
  auto byTag = [&](const std::string& tag) -> Outbound* {
    for (auto* o : outbounds)
      if (o->Tag() == tag) return o;
    return nullptr;
  };

  GeoData geo;
  geo.dir = assetDir;
  // Collects the codes of all rules before loading, so each file is parsed once. "geoip:cn" and
  // "geoip:!cn" both ask for "CN". Reading i[6] is valid even for a bare "geoip:", since a
  // string's operator[] yields a null character at its size.
  for (const auto& rc : c.rules) {
    for (const auto& d : rc.domain)
      if (d.rfind("geosite:", 0) == 0) geo.siteCodes.insert(SiteCode(d));
    for (const auto& lists : {&rc.ip, &rc.source})
      for (const auto& i : *lists)
        if (i.rfind("geoip:", 0) == 0) geo.ipCodes.insert(Upper(i.substr(i[6] == '!' ? 7 : 6)));
  }
  if (auto g = geo.Load(); !g) return std::unexpected(g.error());

  auto buildIp = [&](const std::vector<std::string>& list, std::size_t idx) -> Result<std::optional<IpMatcher>> {
    // No entries means no condition, which is an unset optional. An empty matcher would instead
    // match no address and disable the rule.
    if (list.empty()) return std::optional<IpMatcher>();
    IpMatcher m;
    for (const auto& s : list) {
      if (s.rfind("geoip:", 0) == 0) {
        bool neg = s[6] == '!';
        const auto& l = geo.ips.at(Upper(s.substr(neg ? 7 : 6)));
        auto sub = std::make_unique<IpMatcher>();
        for (const auto& cidr : l.cidrs) sub->Add(cidr.ip, cidr.prefix);
        // The "!" in the rule and the list's own reverse flag cancel each other: with both or
        // neither set the ranges are added directly, with just one the list is negated.
        if (neg != l.reverse) {
          m.AddNegated(std::move(sub));
        } else {
          for (const auto& cidr : l.cidrs) m.Add(cidr.ip, cidr.prefix);
        }
        continue;
      }
      auto slash = s.find('/');
      std::error_code ec;
      auto a = asio::ip::make_address(s.substr(0, slash), ec);
      unsigned prefix = a.is_v4() ? 32 : 128;
      if (!ec && slash != std::string::npos) {
        auto p = std::string_view(s).substr(slash + 1);
        auto [ptr, e] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (e != std::errc() || ptr != p.data() + p.size() || prefix > (a.is_v4() ? 32u : 128u))
          ec = std::make_error_code(std::errc::invalid_argument);
      }
      if (ec) return std::unexpected(Bad(idx, "\"" + s + "\" is not an address, a CIDR or a geoip: list"));
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        m.Add(std::string(b.begin(), b.end()), prefix);
      } else {
        auto b = a.to_v6().to_bytes();
        m.Add(std::string(b.begin(), b.end()), prefix);
      }
    }
    m.Seal();
    return std::optional<IpMatcher>(std::move(m));
  };

  for (const auto& rc : c.rules) {
    auto rule = std::make_unique<Rule>();
    // Points into the configuration passed to Build and does not own it, so that object must stay
    // in place for as long as the pointer is used.
    rule->config = &rc;
    if (!rc.outboundTag.empty()) {
      rule->target = byTag(rc.outboundTag);
      if (!rule->target) return std::unexpected(Bad(rc.index, "outboundTag \"" + rc.outboundTag + "\" names no outbound"));
    } else {
      auto b = std::find_if(c.balancers.begin(), c.balancers.end(), [&](const auto& x) { return x.tag == rc.balancerTag; });
      if (b == c.balancers.end()) return std::unexpected(Bad(rc.index, "balancerTag \"" + rc.balancerTag + "\" names no balancer"));
      // Selectors are tag prefixes: "proxy" takes both "proxy-1" and "proxy-2". The candidates are
      // fixed here, once, and an empty set is refused because Target draws from it unchecked.
      for (auto* o : outbounds)
        if (std::any_of(b->selector.begin(), b->selector.end(), [&](const std::string& p) { return o->Tag().rfind(p, 0) == 0; }))
          rule->balancer.push_back(o);
      if (rule->balancer.empty()) return std::unexpected(Bad(rc.index, "balancer \"" + rc.balancerTag + "\" selects no outbound"));
    }
    rule->inbound = rc.inboundTag;
    if (!rc.domain.empty()) {
      DomainMatcher d;
      for (const auto& s : rc.domain) {
        if (s.rfind("domain:", 0) == 0) d.AddDomain(s.substr(7));
        else if (s.rfind("full:", 0) == 0) d.AddFull(s.substr(5));
        else if (s.rfind("keyword:", 0) == 0) d.AddPlain(s.substr(8));
        else if (s.rfind("regexp:", 0) == 0) {
          if (!d.AddRegex(s.substr(7))) return std::unexpected(Bad(rc.index, "invalid regular expression in \"" + s + "\""));
        } else if (s.rfind("geosite:", 0) == 0) {
          std::string attr = s.find('@') == std::string::npos ? "" : Lower(s.substr(s.find('@') + 1));
          for (const auto& dom : geo.sites.at(SiteCode(s))) {
            // With "geosite:cn@ads" only the list's entries that carry the attribute "ads" are
            // taken; without "@" all of them are.
            if (!attr.empty() && std::find(dom.attributes.begin(), dom.attributes.end(), attr) == dom.attributes.end()) continue;
            switch (dom.type) {
              case geo::DomainType::kPlain: d.AddPlain(dom.value); break;
              case geo::DomainType::kDomain: d.AddDomain(dom.value); break;
              case geo::DomainType::kFull: d.AddFull(dom.value); break;
              case geo::DomainType::kRegex:
                if (!d.AddRegex(dom.value)) return std::unexpected(Bad(rc.index, "geosite list holds an invalid regular expression"));
                break;
            }
          }
        } else if (s.rfind("ext:", 0) == 0) {
          return std::unexpected(Bad(rc.index, "external geo files (\"ext:\") are not supported"));
        } else {
          // An entry with no known prefix is a substring pattern, the same as "keyword:".
          d.AddPlain(s);
        }
      }
      rule->domain = std::move(d);
    }
    auto ip = buildIp(rc.ip, rc.index);
    if (!ip) return std::unexpected(ip.error());
    rule->ip = std::move(*ip);
    auto src = buildIp(rc.source, rc.index);
    if (!src) return std::unexpected(src.error());
    rule->source = std::move(*src);
    if (!rc.port.empty() && !ParsePorts(rc.port, rule->port)) return std::unexpected(Bad(rc.index, "invalid port list"));
    if (!rc.sourcePort.empty() && !ParsePorts(rc.sourcePort, rule->sourcePort))
      return std::unexpected(Bad(rc.index, "invalid sourcePort list"));
    if (!rc.network.empty()) {
      rule->hasNetwork = true;
      // Both start off and each listed name turns one on. Spaces are dropped, so "tcp, udp" works,
      // while "tcp," leaves an empty last piece and is an error.
      rule->tcp = rule->udp = false;
      std::size_t start = 0;
      while (start <= rc.network.size()) {
        auto comma = rc.network.find(',', start);
        if (comma == std::string::npos) comma = rc.network.size();
        std::string n = rc.network.substr(start, comma - start);
        n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
        if (n == "tcp") rule->tcp = true;
        else if (n == "udp") rule->udp = true;
        else return std::unexpected(Bad(rc.index, "network must be tcp, udp or tcp,udp"));
        start = comma + 1;
      }
    }
    rule->protocol = rc.protocol;
    rule->process = rc.process;
    r->rules_.push_back(std::move(rule));
  }
  return r;
}

bool Router::NeedsProcess() const {
  return std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return !r->process.empty(); });
}

Outbound* Router::Target(const Rule& r) const {
  // A balancer draws a candidate anew on each call, so two picks for the same rule may differ. The
  // generator is per thread, which lets threads draw at once without a lock. The distribution
  // includes its upper bound, hence size() - 1.
  if (r.target) return r.target;
  thread_local std::mt19937 rng{std::random_device{}()};
  return r.balancer[std::uniform_int_distribution<std::size_t>(0, r.balancer.size() - 1)(rng)];
}

// Returns the index of the first matching rule, -1 for none, or kNeedProcess when the walk cannot
// go on without knowing the program. The process condition is tested last, so a rule that fails on
// anything else does not cause a lookup.
int Router::FirstMatch(Metadata& m, bool withResolved) const {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = *rules_[i];
    if (!r.inbound.empty() && std::find(r.inbound.begin(), r.inbound.end(), m.inboundTag) == r.inbound.end()) continue;
    if (r.hasNetwork && !(m.network == Network::kTcp ? r.tcp : r.udp)) continue;
    if (r.domain && !r.domain->Match(m.dst.host)) continue;
    if (r.ip) {
      // The destination's own address is tried first. Resolved addresses count only when the
      // caller asks for them, and one hit among them is enough.
      bool hit = m.dst.ip && r.ip->Match(*m.dst.ip);
      if (!hit && withResolved)
        hit = std::any_of(m.resolved.begin(), m.resolved.end(), [&](const auto& a) { return r.ip->Match(a); });
      if (!hit) continue;
    }
    if (!r.port.empty() && !InPorts(r.port, m.dst.port)) continue;
    if (r.source && !(m.sourceIp && r.source->Match(*m.sourceIp))) continue;
    if (!r.sourcePort.empty() && !InPorts(r.sourcePort, m.sourcePort)) continue;
    if (!r.protocol.empty() && std::find(r.protocol.begin(), r.protocol.end(), m.protocol) == r.protocol.end()) continue;
    if (!r.process.empty()) {
      // kNeedProcess is returned only with a resolver and a source address present, so Match may
      // use both unchecked. A kept answer can be empty, meaning unknown; processAsked then stops
      // later rules from asking again, and rules naming a process are passed over.
      if (!m.processAsked && m.process.empty() && processes_ && m.sourceIp) {
        auto kept = processes_->Kept({m.network, *m.sourceIp, m.sourcePort});
        if (!kept) return kNeedProcess;
        m.process = std::move(*kept);
        m.processAsked = true;
      }
      if (m.process.empty()) continue;
      // A rule's path names that one program; a bare name any program of
      // that name wherever it lies.
      std::string_view base = std::string_view(m.process).substr(m.process.rfind('/') + 1);
      if (std::none_of(r.process.begin(), r.process.end(), [&](const std::string& p) {
            return p.find('/') != std::string::npos ? p == m.process : p == base;
          }))
        continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

Router::Choice Router::Chosen(int i) const {
  // The first outbound is the default when no rule matched; the choice holds null if there are no
  // outbounds.
  if (i < 0) return {outbounds_.empty() ? nullptr : outbounds_.front(), -1};
  return {Target(*rules_[i]), i};
}

Router::Choice Router::PickNow(Metadata& m) const {
  int i = FirstMatch(m, false);
  if (i == kNeedProcess) {
    // Marks the question as asked while the path stays empty, so the second walk skips rules
    // naming a process instead of stopping there again. The mark remains in m, so a later walk
    // with the same Metadata will not ask either.
    m.processAsked = true;  // unknown
    i = FirstMatch(m, false);
  }
  return Chosen(i);
}

awaitable<int> Router::Match(asio::any_io_executor ex, Metadata& m, bool withResolved) const {
  int i = FirstMatch(m, withResolved);
  if (i != kNeedProcess) co_return i;
  // m is held by reference across the suspension, so the caller must keep it alive until this
  // finishes. The walk then restarts at the first rule, and with processAsked set it cannot return
  // kNeedProcess a second time.
  m.process = co_await processes_->Find(ex, {m.network, *m.sourceIp, m.sourcePort});
  m.processAsked = true;
  co_return FirstMatch(m, withResolved);
}

awaitable<Router::Choice> Router::Pick(asio::any_io_executor ex, Metadata& m, DnsResolver* dns) const {
  // Resolving can only change the result through a rule's ip condition, so without one the DNS
  // query is spared.
  bool hasIpRule = std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return r->ip.has_value(); });
  bool canResolve = dns && !m.dst.ip && m.dst.HasDomain() && hasIpRule;
  // Here the name is resolved before the first walk, so an early ip rule can win over a later
  // domain rule. If the lookup fails, the rules are still walked with whatever m already holds.
  if (canResolve && strategy_ == "IPOnDemand") {
    auto r = co_await dns->Lookup(ex, m.dst.host, Family::kAny);
    if (r) m.resolved = std::move(*r);
    co_return Chosen(co_await Match(ex, m, true));
  }
  int i = co_await Match(ex, m, false);
  if (i >= 0) co_return Chosen(i);
  // Here DNS is asked only after a full walk found nothing. All rules are then tried again with
  // the resolved addresses; a failed lookup leads straight to the default outbound.
  if (canResolve && strategy_ == "IPIfNonMatch") {
    auto r = co_await dns->Lookup(ex, m.dst.host, Family::kAny);
    if (r) {
      m.resolved = std::move(*r);
      co_return Chosen(co_await Match(ex, m, true));
    }
  }
  co_return Chosen(-1);
}

}  // namespace qorv::core
