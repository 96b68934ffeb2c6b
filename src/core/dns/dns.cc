/*
 * Resolves host names to addresses and answers raw DNS queries from the same data. Build checks
 * the configuration and fills the host and server lists, which the lookups then only read; a route
 * must be set before a server given by IP can be asked. Lookup tries a literal address, the hosts,
 * the cache and then QueryAll, which puts the servers in order and calls QueryServer once per
 * record type. Answer wraps Lookup in DNS messages. The mutex covers only the cache and is not
 * held during network waits, so two simultaneous misses for one name may both query.
 */
#include "core/dns/dns.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "core/log.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {

// Entries, not bytes. Lookup makes room when the cache reaches this size.
constexpr std::size_t kMaxCache = 4096;
// Seconds. They bound how long an answer stays cached: a TTL of 0 is kept for 10 seconds, a TTL of
// a day for one hour.
constexpr std::uint32_t kMinTtl = 10, kMaxTtl = 3600;

// Matches the domain itself and names below it. The dot check keeps "badexample.com" from matching
// "example.com", and the size test before it keeps the index from wrapping below zero.
bool SuffixMatch(const std::string& host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A v4 peer may show up as ::ffff:a.b.c.d on a dual-stack socket.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An answer counts only when it comes from the address and port asked and
// answers the very question asked: an id alone is 16 bits that anyone able
// to send us datagrams may guess.
bool AnswersQuery(const dns::Response& r, const Destination& from, const Destination& server, std::uint16_t id,
                  std::string_view host, std::uint16_t type) {
  // The final root dot is dropped, so a query for "example.com." still matches an answer naming
  // "example.com".
  if (host.ends_with('.')) host.remove_suffix(1);
  if (!from.ip || !server.ip || Plain(*from.ip) != Plain(*server.ip) || from.port != server.port) return false;
  return r.id == id && r.questions == 1 && r.name == host && r.type == type && r.qclass == 1;
}

std::vector<asio::ip::address> Filter(std::vector<asio::ip::address> v, Family fam) {
  if (fam == Family::kAny) return v;
  std::erase_if(v, [&](const asio::ip::address& a) { return fam == Family::kV4 ? !a.is_v4() : !a.is_v6(); });
  return v;
}

}  // namespace

// host is taken by value so that it lives in the coroutine frame across the wait. A successful
// result holds at least one address, since an empty list after filtering becomes an error.
awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(asio::any_io_executor ex, std::string host, Family fam) {
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, "", kUse);
  if (ec) co_return Fail(codes::kDnsFailed, "system resolver: " + ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    // The system may list an address several times, for example once per socket type. The linear
    // search drops repeats and keeps the system's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  out = Filter(std::move(out), fam);
  if (out.empty()) co_return Fail(codes::kDnsFailed, "no address for " + host);
  co_return out;
}

Result<std::unique_ptr<DnsResolver>> DnsResolver::Build(const DnsConfig& c, Logger* log) {
  auto r = std::make_unique<DnsResolver>();
  r->log_ = log;
  r->cacheOn_ = !c.disableCache;
  if (c.queryStrategy == "UseIPv4") r->strategy_ = Family::kV4;
  else if (c.queryStrategy == "UseIPv6") r->strategy_ = Family::kV6;
  else if (c.queryStrategy != "UseIP")
    return Fail(codes::kInvalidConfig, "dns.queryStrategy: expected UseIP, UseIPv4 or UseIPv6");
  for (const auto& [key, values] : c.hosts) {
    std::vector<asio::ip::address> addrs;
    for (const auto& v : values) {
      std::error_code ec;
      auto a = asio::ip::make_address(v, ec);
      if (ec) return Fail(codes::kInvalidConfig, "dns.hosts." + key + ": " + v + " is not an IP address");
      addrs.push_back(a);
    }
    std::string k = key;
    // FromHosts compares keys without a prefix exactly, so "full:a.test" is stored as "a.test". A
    // "domain:" prefix stays, because FromHosts uses it to choose suffix matching.
    if (k.rfind("full:", 0) == 0) k = k.substr(5);
    r->hosts_.emplace_back(std::move(k), std::move(addrs));
  }
  for (std::size_t i = 0; i < c.servers.size(); ++i) {
    const auto& s = c.servers[i];
    Server sv;
    sv.domains = s.domains;
    std::string addr = s.address;
    std::uint16_t port = s.port;
    if (addr.rfind("udp://", 0) == 0) {
      addr = addr.substr(6);
      // "ip:port" or "[v6]:port"; a bare v6 address keeps the default port.
      auto colon = addr.rfind(':');
      bool bracketed = !addr.empty() && addr.front() == '[';
      // Decides whether the last colon starts a port. "a.b.c.d:5353" has just one colon, so it
      // does; in "[::1]:53" it follows the bracket, so it does; in "::1" the first and last colons
      // differ, so the text stays whole.
      if (colon != std::string::npos && (bracketed ? colon > addr.find(']') : addr.find(':') == colon)) {
        port = static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1));
        addr = addr.substr(0, colon);
      }
    }
    if (addr == "localhost") {
      // dest stays unset here. QueryAll tests for this name and uses the system resolver before it
      // would need a destination.
      sv.address = "localhost";
    } else {
      auto d = Destination::FromHost(addr, port);
      // An IP is required because AnswersQuery compares it with the sender's and turns down every
      // reply when it is not set.
      if (!d.ip)
        return Fail(codes::kInvalidConfig,
                    "dns.servers[" + std::to_string(i) + "]: only IP addresses and \"localhost\" are supported");
      sv.address = addr;
      sv.dest = d;
    }
    r->servers_.push_back(std::move(sv));
  }
  return r;
}

// The first matching entry in list order wins, and its addresses are returned even if a later
// entry fits more closely. A matching entry with no addresses looks the same to the caller as no
// match.
std::vector<asio::ip::address> DnsResolver::FromHosts(const std::string& host) const {
  for (const auto& [key, addrs] : hosts_) {
    if (key.rfind("domain:", 0) == 0) {
      if (SuffixMatch(host, std::string_view(key).substr(7))) return addrs;
    } else if (key == host) {
      return addrs;
    }
  }
  return {};
}

awaitable<Result<std::vector<dns::Record>>> DnsResolver::QueryServer(asio::any_io_executor ex, const Server& s,
                                                                     const std::string& host, std::uint16_t type) {
  // Calling an empty std::function would throw, so a resolver without a route reports an ordinary
  // error.
  if (!route_) co_return Fail(codes::kDnsFailed, "no route to DNS servers");
  auto idBytes = RandomBytes(2);
  // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended over the other
  // half. Bytes 0x12 and 0x34 give 0x1234.
  std::uint16_t id = idBytes ? static_cast<std::uint16_t>(static_cast<unsigned char>((*idBytes)[0]) << 8 |
                                                          static_cast<unsigned char>((*idBytes)[1]))
                             : 0x5151;
  auto query = dns::EncodeQuery(id, host, type);
  if (!query) co_return Fail(query.error());
  auto conn = co_await route_(ex, s.dest);
  if (!conn) co_return Fail(conn.error());
  PacketConnPtr pc = std::move(*conn);
  char buf[2048];
  // Both attempts send the same bytes with the same id on the same path, so a slow answer to the
  // first is still accepted during the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    co_await pc->Send(s.dest, std::span<const char>(query->data(), query->size()), ec);
    if (ec) break;
    // The timer is started once per attempt, outside the read loop, so skipped datagrams do not
    // extend the two seconds. A silent server costs about four seconds per record type.
    asio::steady_timer timer(ex, std::chrono::seconds(2));
    // Anything else (late answers to an earlier query, spoofing from another
    // port or for another question) is skipped until the timer ends this
    // attempt.
    for (int reads = 0; reads < 64; ++reads) {
      Destination from;
      std::size_t n = 0;
      // The first of the two to finish cancels the other: index 0 is the receive, index 1 the
      // timer. n, from and ec are captured by reference and are read only after both operations
      // have ended.
      auto which = co_await (
          [&]() -> awaitable<void> { n = co_await pc->Receive(std::span<char>(buf, sizeof buf), from, ec); }() ||
          timer.async_wait(kUse));
      if (which.index() == 1) break;
      if (ec) break;
      auto resp = dns::ParseResponse(std::span<const char>(buf, n));
      if (!resp || !AnswersQuery(*resp, from, s.dest, id, host, type)) continue;
      pc->Close();
      // Code 3 means the name does not exist. It counts as an answer, normally with no records,
      // and QueryAll then reports that there is no address.
      if (resp->rcode != 0 && resp->rcode != 3)
        co_return Fail(codes::kDnsFailed, "server answered with code " + std::to_string(resp->rcode));
      // Drops records such as the CNAMEs that lead to the address, so their TTLs do not count in
      // QueryAll either.
      std::erase_if(resp->answers, [&](const dns::Record& r) { return r.type != type; });
      co_return std::move(resp->answers);
    }
  }
  pc->Close();
  co_return Fail(codes::kDnsFailed, "no answer from " + s.address);
}

awaitable<Result<std::vector<asio::ip::address>>> DnsResolver::QueryAll(asio::any_io_executor ex, const std::string& host,
                                                                        Family fam, std::uint32_t& ttl) {
  // Starts at the cap and is lowered by each record: TTLs of 300 and 60 leave 60.
  ttl = kMaxTtl;
  if (servers_.empty()) {
    // The system resolver reports no TTL, so a fixed minute is used.
    ttl = 60;
    co_return co_await SystemLookup(ex, host, fam);
  }
  // Servers whose "domains" name this host go first.
  std::vector<const Server*> order;
  // Matching servers go in first and the loop further down appends the rest, each group in
  // configured order: with A, B and C where only C matches, the order is C, A, B. A domain without
  // a prefix matches subdomains here, whereas in FromHosts it must equal the name.
  for (const auto& s : servers_)
    if (std::any_of(s.domains.begin(), s.domains.end(), [&](const std::string& d) {
          std::string_view v = d;
          if (v.rfind("domain:", 0) == 0) v.remove_prefix(7);
          if (v.rfind("full:", 0) == 0) return host == v.substr(5);
          return SuffixMatch(host, v);
        }))
      order.push_back(&s);
  for (const auto& s : servers_)
    if (std::find(order.begin(), order.end(), &s) == order.end()) order.push_back(&s);
  Error last(codes::kDnsFailed, "no server answered");
  for (const Server* s : order) {
    if (s->address == "localhost") {
      auto r = co_await SystemLookup(ex, host, fam);
      if (r) {
        ttl = 60;
        co_return r;
      }
      last = r.error();
      continue;
    }
    std::vector<asio::ip::address> out;
    bool any = false;
    // A is asked before AAAA, so IPv4 addresses come first in the result. If one type fails, the
    // addresses found for the other are still used.
    for (std::uint16_t type : {dns::kTypeA, dns::kTypeAAAA}) {
      if ((type == dns::kTypeA && fam == Family::kV6) || (type == dns::kTypeAAAA && fam == Family::kV4)) continue;
      auto r = co_await QueryServer(ex, *s, host, type);
      if (!r) {
        last = r.error();
        continue;
      }
      any = true;
      for (const auto& rec : *r) {
        ttl = std::min(ttl, rec.ttl);
        // The length check makes the fixed-size copy below exact; a record of another length adds
        // no address.
        if (rec.type == dns::kTypeA && rec.data.size() == 4) {
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), rec.data.data(), 4);
          out.push_back(asio::ip::address_v4(b));
        } else if (rec.type == dns::kTypeAAAA && rec.data.size() == 16) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), rec.data.data(), 16);
          out.push_back(asio::ip::address_v6(b));
        }
      }
    }
    // The first server that yields an address ends the search, so lists from different servers are
    // not merged.
    if (!out.empty()) co_return out;
    // The server replied but had no usable address, which replaces an error from the other record
    // type. The next server is still tried.
    if (any) last = Error(codes::kDnsFailed, "no address for " + host);
  }
  co_return Fail(last);
}

awaitable<Result<std::vector<asio::ip::address>>> DnsResolver::Lookup(asio::any_io_executor ex, std::string host,
                                                                      Family fam) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  // A literal address is returned as it is, whatever family was asked for.
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The configured strategy fills in only when the caller has no preference; an explicit family
  // wins.
  if (fam == Family::kAny) fam = strategy_;
  // An entry whose addresses are all of the other family is empty after filtering, so the lookup
  // goes on to the cache and the servers.
  if (auto h = Filter(FromHosts(host), fam); !h.empty()) {
    if (log_ && log_->DnsEnabled()) log_->Write(LogLevel::kDebug, "dns: " + host + " answered from hosts");
    co_return h;
  }
  // The family is part of the key because cached lists are already filtered: "a.test/1" holds only
  // IPv4 addresses and must not serve an IPv6 lookup.
  std::string key = host + "/" + std::to_string(static_cast<int>(fam));
  auto now = std::chrono::steady_clock::now();
  if (cacheOn_) {
    // The block releases the lock before the query below suspends. A std::mutex must be unlocked
    // by the thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.expires > now) co_return it->second.addrs;
  }
  std::uint32_t ttl = 0;
  auto r = co_await QueryAll(ex, host, fam, ttl);
  if (log_ && log_->DnsEnabled())
    log_->Write(LogLevel::kDebug, "dns: " + host + (r ? " -> " + std::to_string(r->size()) + " addresses" : " failed: " + r.error().Text()));
  // Failures are not cached, so the next lookup asks the servers again.
  if (r && cacheOn_) {
    std::lock_guard lock(mu_);
    if (cache_.size() >= kMaxCache) {
      // Expired entries go first; if all 4096 are still live, the whole cache is dropped to keep
      // it bounded. Names dropped this way are simply queried again.
      std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
      if (cache_.size() >= kMaxCache) cache_.clear();
    }
    // Expiry counts from the time taken before the query, so time spent waiting for servers
    // shortens the entry's life.
    cache_[key] = {*r, now + std::chrono::seconds(std::clamp(ttl, kMinTtl, kMaxTtl))};
  }
  co_return r;
}

awaitable<std::string> DnsResolver::Answer(asio::any_io_executor ex, std::span<const char> query) {
  auto q = dns::ParseQuery(query);
  // A message that cannot be parsed offers nothing to reply to, so the result is an empty string.
  if (!q) co_return std::string();
  if (q->type != dns::kTypeA && q->type != dns::kTypeAAAA) co_return dns::EncodeAnswer(*q, {}, 4);  // not implemented
  // Naming the family overrides the configured strategy, so the lookup follows the type in the
  // query.
  auto r = co_await Lookup(ex, q->name, q->type == dns::kTypeA ? Family::kV4 : Family::kV6);
  if (!r) co_return dns::EncodeAnswer(*q, {}, 2);
  std::vector<dns::Record> recs;
  for (const auto& a : *r) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      // Lookup does not pass on a remaining TTL, so each record carries a fixed 60 seconds.
      // to_bytes gives network order, the form record data has in a DNS message.
      recs.push_back({dns::kTypeA, 60, std::string(b.begin(), b.end())});
    } else {
      auto b = a.to_v6().to_bytes();
      recs.push_back({dns::kTypeAAAA, 60, std::string(b.begin(), b.end())});
    }
  }
  co_return dns::EncodeAnswer(*q, recs, 0);
}

}  // namespace qorv::core
