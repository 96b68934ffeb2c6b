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
#include "core/routing/process_resolver.h"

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
  bool processAsked = false;  // process holds the answer ("" when unknown)
  std::vector<asio::ip::address> resolved;  // filled by IPOnDemand/IPIfNonMatch
};

class Router {
 public:
  struct Choice {
    Outbound* outbound = nullptr;
    int rule = -1;  // index of the matching rule, -1 for the default
  };

  // outbounds: in config order (the first is the default). assetDir is where
  // geoip.dat and geosite.dat are read from when a rule names them.
  static Result<std::unique_ptr<Router>> Build(const RoutingConfig& c, const std::vector<Outbound*>& outbounds,
                                               const std::string& assetDir, ProcessResolver* processes);
  ~Router();

  // Resolves names only with a `dns`; asks for the program behind the
  // connection only when a "process" rule is reached.
  awaitable<Choice> Pick(asio::any_io_executor ex, Metadata& m, DnsResolver* dns) const;
  // The pick without any name resolution (AsIs) and without waiting for a
  // program lookup (a program not known yet matches no "process" rule), for
  // UDP hot paths when no rule names a process.
  Choice PickNow(Metadata& m) const;
  bool NeedsProcess() const;

  struct Rule;

 private:
  Router() = default;
  Outbound* Target(const Rule& r) const;
  // -1 without a match; kNeedProcess when a "process" rule was reached
  // before the program behind the connection was asked for.
  static constexpr int kNeedProcess = -2;
  int FirstMatch(Metadata& m, bool withResolved) const;
  awaitable<int> Match(asio::any_io_executor ex, Metadata& m, bool withResolved) const;
  Choice Chosen(int i) const;

  std::string strategy_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<Outbound*> outbounds_;
  ProcessResolver* processes_ = nullptr;
};

}  // namespace qorv::core
