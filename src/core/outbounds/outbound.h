// Outbounds: the ways a connection leaves the engine.
//
// An outbound dials a destination and hands back a Stream (TCP) or a
// PacketConn (UDP). It reaches its own server through a Dialer: the system's
// sockets, or another outbound when "dialerProxy" chains them. Outbounds are
// built once per instance and shared by both io threads; they keep no
// per-connection state, so calls from several threads need no locking.
#pragma once

#include <map>
#include <string>

#include "core/config.h"
#include "core/stream.h"

namespace qorv::core {

class DnsResolver;
class Logger;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual awaitable<Result<StreamPtr>> Dial(asio::any_io_executor ex, Destination dst) = 0;
  virtual awaitable<Result<PacketConnPtr>> DialPacket(asio::any_io_executor ex) = 0;
};

class Outbound {
 public:
  explicit Outbound(std::string tag) : tag_(std::move(tag)) {}
  virtual ~Outbound() = default;
  const std::string& Tag() const { return tag_; }
  virtual awaitable<Result<StreamPtr>> DialTcp(asio::any_io_executor ex, Destination dst) = 0;
  virtual awaitable<Result<PacketConnPtr>> DialUdp(asio::any_io_executor ex) {
    (void)ex;
    co_return Fail(codes::kUdpUnsupported, "outbound " + tag_ + " does not carry UDP");
  }
  // Whether a dial that succeeds tells the destination answered. A proxy's
  // dial only reaches its own server, which says nothing of the destination,
  // so the inbound confirms the tunnel at once and the client's first bytes
  // are on their way while the proxy connection is made.
  virtual bool DialConfirmsDestination() const { return true; }
  // Blocked traffic: inbounds answer it without waiting for a peer.
  virtual bool Blocks() const { return false; }
  virtual bool AnswersHttpBlock() const { return false; }

 private:
  std::string tag_;
};

using OutboundPtr = std::unique_ptr<Outbound>;

class NameCache;

// Dials with the system's sockets. "UseIP" (and its v4/v6 forms) resolves
// names through the engine's DNS section; "AsIs" through the system.
// A proxy outbound's dialer only ever reaches the proxy's own servers, so it
// keeps their addresses for a short while (cacheNames): otherwise every new
// connection, and every UDP datagram to the server, waits for the resolver.
class SystemDialer final : public Dialer {
 public:
  SystemDialer(DnsResolver* dns, std::string domainStrategy, std::uint32_t mark, std::uint32_t connectSeconds,
               bool cacheNames = false);
  ~SystemDialer() override;
  awaitable<Result<StreamPtr>> Dial(asio::any_io_executor ex, Destination dst) override;
  awaitable<Result<PacketConnPtr>> DialPacket(asio::any_io_executor ex) override;

 private:
  DnsResolver* dns_;
  std::string domainStrategy_;
  std::uint32_t mark_;
  std::uint32_t connectSeconds_;
  std::shared_ptr<NameCache> names_;  // null unless cacheNames
};

// Dials through another outbound (set after all outbounds exist).
class ChainDialer final : public Dialer {
 public:
  explicit ChainDialer(Outbound* via) : via_(via) {}
  awaitable<Result<StreamPtr>> Dial(asio::any_io_executor ex, Destination dst) override {
    return via_->DialTcp(std::move(ex), std::move(dst));
  }
  awaitable<Result<PacketConnPtr>> DialPacket(asio::any_io_executor ex) override { return via_->DialUdp(std::move(ex)); }

 private:
  Outbound* via_;
};

struct OutboundDeps {
  DnsResolver* dns = nullptr;
  Logger* log = nullptr;
  std::uint32_t connectSeconds = 10;
};

// Builds one outbound; its dialer is the caller's (system or chained).
Result<OutboundPtr> MakeOutbound(const OutboundConfig& c, std::unique_ptr<Dialer> dialer, const OutboundDeps& deps);

// Resolves a name the way a domain strategy asks: AsIs through the system,
// UseIP/UseIPv4/UseIPv6 (and the Force forms) through the DNS section.
awaitable<Result<std::vector<asio::ip::address>>> ResolveFor(asio::any_io_executor ex, DnsResolver* dns,
                                                            const std::string& strategy, const std::string& host);

// Connects to the first address that answers, each attempt bounded.
awaitable<Result<tcp::socket>> ConnectAny(asio::any_io_executor ex, const std::vector<asio::ip::address>& addrs,
                                          std::uint16_t port, std::uint32_t mark, std::uint32_t seconds);

}  // namespace qorv::core
