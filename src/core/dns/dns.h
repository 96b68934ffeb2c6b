// The engine's name resolution: the "dns" section's "hosts", a small cache
// that honours answer TTLs, then its servers. Queries to servers are UDP
// datagrams that go through the routing like any other traffic (a rule may
// send them into the tunnel); "localhost" as a server means the system's
// resolver. With no servers, the system's resolver answers.
//
// Lookup may be called from both io threads at once; the cache is locked.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/dns/message.h"
#include "core/stream.h"

namespace qorv::core {

class Logger;

enum class Family : unsigned char { kAny, kV4, kV6 };

// The system's resolver (getaddrinfo on Asio's resolver thread).
awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(asio::any_io_executor ex, std::string host, Family fam);

class DnsResolver {
 public:
  // Opens a datagram path towards a DNS server, chosen by the routing.
  using PacketRoute = std::function<awaitable<Result<PacketConnPtr>>(asio::any_io_executor, Destination)>;

  static Result<std::unique_ptr<DnsResolver>> Build(const DnsConfig& c, Logger* log);
  void SetRoute(PacketRoute r) { route_ = std::move(r); }

  awaitable<Result<std::vector<asio::ip::address>>> Lookup(asio::any_io_executor ex, std::string host, Family fam);
  // The addresses of a "hosts" entry for the name, empty when none applies.
  std::vector<asio::ip::address> FromHosts(const std::string& host) const;
  // Answers one DNS query message (the dns outbound): hosts and cache first,
  // then the servers; a failure gives SERVFAIL.
  awaitable<std::string> Answer(asio::any_io_executor ex, std::span<const char> query);

 private:
  struct Server {
    std::string address;  // "localhost" or an IP
    Destination dest;
    std::vector<std::string> domains;
  };
  struct Cached {
    std::vector<asio::ip::address> addrs;
    std::chrono::steady_clock::time_point expires;
  };

  awaitable<Result<std::vector<dns::Record>>> QueryServer(asio::any_io_executor ex, const Server& s,
                                                          const std::string& host, std::uint16_t type);
  awaitable<Result<std::vector<asio::ip::address>>> QueryAll(asio::any_io_executor ex, const std::string& host,
                                                             Family fam, std::uint32_t& ttl);

  std::vector<std::pair<std::string, std::vector<asio::ip::address>>> hosts_;
  std::vector<Server> servers_;
  Family strategy_ = Family::kAny;
  bool cacheOn_ = true;
  Logger* log_ = nullptr;
  PacketRoute route_;
  std::mutex mu_;
  std::unordered_map<std::string, Cached> cache_;  // guarded by mu_; key "name/family"
};

}  // namespace qorv::core
