// Field routing: rules in order, the first that matches names the outbound
// (directly or through a balancer); without a match the first outbound.
//
// A rule matches when every condition it has matches. Conditions: inbound
// tag, destination domain (substring, "domain:", "full:", "regexp:",
// "keyword:", "geosite:"), destination IP ("geoip:", CIDRs, addresses),
// port, source IP and port, network, sniffed protocol and the local process.
// The router is immutable after Build and safe to use from both io threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/net.h"

namespace qorv::core {

class DnsResolver;
class Outbound;

struct Metadata {
  std::string inboundTag;
  std::optional<asio::ip::address> sourceIp;
  std::uint16_t sourcePort = 0;
  Destination dst;
  Network network = Network::kTcp;
  std::string protocol;  // sniffed: "http", "tls"
  std::string process;   // executable path, filled on demand
  std::vector<asio::ip::address> resolved;  // filled by IPOnDemand/IPIfNonMatch
};

// Finds the program that owns a local connection (Linux: /proc).
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // The executable path of the process whose socket has this local source
  // address and port; empty when unknown.
  virtual std::string Find(Network network, const asio::ip::address& src, std::uint16_t srcPort) = 0;
};
std::unique_ptr<ProcessLookup> MakeProcessLookup();

class Router {
 public:
  struct Choice {
    Outbound* outbound = nullptr;
    int rule = -1;  // index of the matching rule, -1 for the default
  };

  // outbounds: in config order (the first is the default). assetDir is where
  // geoip.dat and geosite.dat are read from when a rule names them.
  static Result<std::unique_ptr<Router>> Build(const RoutingConfig& c, const std::vector<Outbound*>& outbounds,
                                               const std::string& assetDir, ProcessLookup* processes);
  ~Router();

  awaitable<Choice> Pick(asio::any_io_executor ex, Metadata& m, DnsResolver* dns) const;
  // The pick without any name resolution (AsIs), for tests and UDP hot paths.
  Choice PickNow(Metadata& m) const;
  bool NeedsProcess() const;

  struct Rule;

 private:
  Router() = default;
  Outbound* Target(const Rule& r) const;
  int FirstMatch(Metadata& m, bool withResolved) const;

  std::string strategy_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<Outbound*> outbounds_;
  ProcessLookup* processes_ = nullptr;
};

}  // namespace qorv::core
