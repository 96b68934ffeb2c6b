// The engine behind an Instance: io threads, outbounds, router, DNS, logs and
// the inbounds that feed it. Inbounds call Dispatch for each connection.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/core.h"
#include "core/dns/dns.h"
#include "core/log.h"
#include "core/outbounds/outbound.h"
#include "core/routing/router.h"

namespace qorv::core {

class Engine;
struct NodeCounters;

class Inbound {
 public:
  virtual ~Inbound() = default;
  // Binds the listener with `home` as its context; fails with a message
  // naming the address.
  virtual Result<void> Listen(asio::io_context& home) = 0;
  // Closes what the inbound runs on `ctx`. The engine calls it for each of
  // its contexts, on that context's thread while the threads run.
  virtual void Stop(asio::io_context& ctx) = 0;
};

// How the inbound tells its client the outcome of a connect.
enum class Outcome : unsigned char { kOk, kBlocked, kFailed };
using Replier = std::function<awaitable<void>(Stream& client, Outcome outcome)>;

class Engine final : public Instance {
 public:
  // `processes` finds the programs behind connections for "process" rules;
  // the system's own lookup when none is given.
  static Result<std::unique_ptr<Engine>> Build(Config c, std::unique_ptr<ProcessLookup> processes = nullptr);
  ~Engine() override;
  Result<void> Start();
  void Close() override;
  NodeBytes Node() const override;
  std::optional<NodeBytes> Traffic() const override;
  // Where the tun inbound counts the programs' packets; made with that inbound.
  NodeCounters& AdapterTraffic();

  // Routes a client connection, dials, answers through `reply`, relays.
  awaitable<void> Dispatch(StreamPtr client, Metadata m, const Sniffing& sniff, Replier reply);
  // Routes and opens a datagram path (UDP ASSOCIATE, DNS).
  awaitable<Result<PacketConnPtr>> DispatchPacket(asio::any_io_executor ex, Metadata m);

  asio::io_context& NextContext();
  std::vector<asio::io_context*> Contexts() const;
  Logger& Log() { return log_; }
  const PolicyConfig& Policy() const { return config_.policy; }
  Router& Routes() { return *router_; }
  DnsResolver& Dns() { return *dns_; }

 private:
  Engine() = default;
  Result<void> BuildOutbounds();

  Config config_;
  Logger log_;
  std::shared_ptr<NodeCounters> node_;  // the proxy servers' bytes
  std::shared_ptr<NodeCounters> traffic_;  // the programs' bytes through the adapter
  std::unique_ptr<DnsResolver> dns_;
  std::vector<OutboundPtr> outbounds_;
  std::unique_ptr<ProcessResolver> processes_;
  std::unique_ptr<Router> router_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  // Declared last: contexts (and the coroutines they hold) go before what
  // those coroutines point at.
  // Lets Close tear down every context's pending work before any context is
  // destroyed: a pending accept on one context owns a socket of another.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  bool closed_ = false;
};

// Inbound factories (inbounds/).
Result<std::unique_ptr<Inbound>> MakeHttpInbound(const InboundConfig& c, Engine& engine);
Result<std::unique_ptr<Inbound>> MakeSocksInbound(const InboundConfig& c, Engine& engine);

// Reads the domain a client names in its first bytes: the SNI of a TLS
// ClientHello or the Host of an HTTP request. Sets protocol to "tls" or
// "http"; empty when neither is recognised.
std::string SniffDomain(std::string_view data, std::string& protocol);

}  // namespace qorv::core
