// The Linux adapter behind the "tun" inbound: the packet loop, the TCP
// hand-over to the kernel, UDP flows and DNS answers. Why the design is what
// it is: see tun.h.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <net/if.h>

#include "core/engine.h"
#include "core/inbounds/sniff.h"
#include "core/outbounds/node_count.h"
#include "core/tun/linux/netlink.h"
#include "core/tun/nat.h"
#include "core/tun/packet.h"
#include "core/tun/reassembly.h"
#include "core/tun/tun.h"

namespace qorv::core {
namespace {

using tun::Endpoint;
using tun::IpAddr;
using tun::Packet;
using tun::linux_nl::OffloadHeader;
using Clock = std::chrono::steady_clock;

// Ports the translation hands out; below them the kernel's own ephemeral
// range is left alone on the adapter's fake address anyway, but keeping
// them high makes captures easy to read.
constexpr std::uint16_t kFirstPort = 10000;
constexpr std::uint16_t kLastPort = 65535;
constexpr std::size_t kMaxUdpFlows = 4096;
constexpr std::size_t kMaxQueued = 256;       // datagrams waiting for a flow's outbound
constexpr std::size_t kMaxDnsInFlight = 256;
constexpr auto kUdpIdle = std::chrono::seconds(60);
constexpr auto kUdpSweep = std::chrono::seconds(5);

struct Family {
  bool on = false;
  IpAddr local;   // the adapter's address: the listener binds here
  IpAddr fake;    // the source the listener sees for every flow
  std::uint16_t listenPort = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
};

struct UdpFlow {
  Endpoint client, target;
  std::string domain;  // sniffed from a QUIC Initial
  PacketConnPtr conn;
  std::deque<std::string> queue;
  bool sending = false;
  bool dead = false;
  Clock::time_point last;
};
using UdpKey = std::pair<Endpoint, Endpoint>;

// The host next to `addr` inside its prefix: the fake peer of the adapter.
std::optional<asio::ip::address> Neighbour(const tun::linux_nl::Prefix& p) {
  if (p.addr.is_v4()) {
    if (p.length > 30) return std::nullopt;
    std::uint32_t a = p.addr.to_v4().to_uint();
    std::uint32_t mask = p.length == 0 ? 0 : ~0u << (32 - p.length);
    std::uint32_t net = a & mask, bcast = net | ~mask;
    std::uint32_t n = (a + 1 != bcast) ? a + 1 : a - 1;
    if (n == net || n == bcast || (n & mask) != net) return std::nullopt;
    return asio::ip::address_v4(n);
  }
  if (p.length > 126) return std::nullopt;
  auto b = p.addr.to_v6().to_bytes();
  // Stay inside the last two bits, which a /126 or wider leaves to hosts,
  // and off the subnet-router anycast address (host part zero).
  switch (b[15] & 3) {
    case 0: case 1: ++b[15]; break;
    default: --b[15]; break;
  }
  return asio::ip::address_v6(b);
}

class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundConfig& c, Engine& e, tun::TunSettings s)
      : c_(c), engine_(e), traffic_(e.AdapterTraffic()), s_(std::move(s)), nat_(kFirstPort, kLastPort), buf_(65536 + 64) {}
  ~TunInbound() override { Stop(); }

  Result<void> Listen(asio::io_context& ctx) override {
    ctx_ = &ctx;
    if (auto r = SetUp(); !r) {
      TearDown();
      return r;
    }
    asio::co_spawn(ctx, ReadLoop(), asio::detached);
    asio::co_spawn(ctx, Sweep(), asio::detached);
    for (Family* f : {&v4_, &v6_})
      if (f->on) asio::co_spawn(ctx, Accept(*f), asio::detached);
    engine_.Log().Write(LogLevel::kInfo, "tun: adapter " + s_.name + " up, mtu " + std::to_string(s_.mtu) + ", " +
                                             std::to_string(routes_.size()) + " routes");
    return {};
  }

  void Stop(asio::io_context& ctx) override {
    if (&ctx == ctx_) Stop();
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& [k, f] : udp_) Kill(*f);
    udp_.clear();
    TearDown();
    if (drops_ > 0)
      engine_.Log().Write(LogLevel::kInfo, "tun: " + std::to_string(drops_) + " packets dropped (malformed, ICMP, "
                                                                             "bad fragments, unknown flows or full tables)");
  }

 private:
  Result<void> SetUp() {
    if (auto r = nl_.Open(); !r) return r;
    auto fd = tun::linux_nl::OpenTun(s_.name, &vnet_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    ifindex_ = static_cast<int>(::if_nametoindex(s_.name.c_str()));
    if (ifindex_ == 0) return Fail(codes::kTunFailed, "adapter " + s_.name + " has no index");
    if (auto r = nl_.SetMtuUp(ifindex_, s_.mtu); !r) return r;
    for (const auto& g : s_.gateway) {
      auto p = tun::linux_nl::ParsePrefix(g);
      if (!p) return Fail(Error::Wrap("settings.gateway", p.error()));
      Family& f = p->addr.is_v4() ? v4_ : v6_;
      if (f.on) continue;  // one address per family carries the flows
      auto fake = Neighbour(*p);
      if (!fake)
        return Fail(codes::kInvalidConfig, "settings.gateway: \"" + g + "\" leaves no room for a peer address");
      if (auto r = nl_.AddAddress(ifindex_, *p); !r) {
        // A machine without IPv6 still gets a working IPv4 tunnel.
        if (p->addr.is_v6()) {
          engine_.Log().Write(LogLevel::kWarning, "tun: " + r.error().Message() + "; IPv6 stays off");
          continue;
        }
        return r;
      }
      std::error_code ec;
      auto a = std::make_unique<tcp::acceptor>(*ctx_);
      tcp::endpoint ep(p->addr, 0);
      a->open(ep.protocol(), ec);
      if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a->bind(ep, ec);
      if (!ec) a->listen(4096, ec);
      if (ec) return Fail(codes::kListenFailed, "tun listener on " + p->addr.to_string() + ": " + ec.message());
      f.listenPort = a->local_endpoint(ec).port();
      f.acceptor = std::move(a);
      f.local = IpAddr::FromAsio(p->addr);
      f.fake = IpAddr::FromAsio(*fake);
      f.on = true;
    }
    if (!v4_.on && !v6_.on) return Fail(codes::kInvalidConfig, "settings.gateway: no usable address");
    for (const auto& d : s_.dns) {
      std::error_code ec;
      auto a = asio::ip::make_address(d, ec);
      if (ec) return Fail(codes::kInvalidConfig, "settings.dns: \"" + d + "\" is not an IP address");
      dns_.push_back(IpAddr::FromAsio(a));
    }
    const std::uint32_t table = s_.autoOutbounds ? tun::kRouteTable : RT_MAIN;
    for (const auto& r : s_.routes) {
      auto p = tun::linux_nl::ParsePrefix(r);
      if (!p) return Fail(Error::Wrap("settings.autoSystemRoutingTable", p.error()));
      if (!(p->addr.is_v4() ? v4_.on : v6_.on)) continue;
      if (auto a = nl_.Route(true, ifindex_, *p, table); !a) return a;
      routes_.push_back(*p);
    }
    if (s_.autoOutbounds) {
      for (bool v6 : {false, true}) {
        if (!(v6 ? v6_.on : v4_.on)) continue;
        RemoveRules(v6);  // left over by a core that was killed
        // Programs keep the main table's specific routes (their LAN, the
        // server's own link); everything else of theirs takes our table.
        // The core's marked sockets skip our table and use the main one.
        if (auto r = nl_.Rule(true, v6, tun::kRulePriority, RT_MAIN, 0, false, 0); !r) return r;
        rules_.push_back(v6);
        if (auto r = nl_.Rule(true, v6, tun::kRulePriority + 1, tun::kRouteTable, tun::kOutboundMark, true, -1); !r)
          return r;
      }
    }
    sd_ = std::make_unique<asio::posix::stream_descriptor>(*ctx_, fd_);
    return {};
  }

  static constexpr std::uint32_t RT_MAIN = 254;

  void RemoveRules(bool v6) {
    for (int i = 0; i < 4; ++i) {
      if (!nl_.Rule(false, v6, tun::kRulePriority + 1, tun::kRouteTable, tun::kOutboundMark, true, -1)) break;
    }
    for (int i = 0; i < 4; ++i) {
      if (!nl_.Rule(false, v6, tun::kRulePriority, RT_MAIN, 0, false, 0)) break;
    }
  }

  // Routes and rules go before the adapter: once it is gone the kernel has
  // dropped its routes and a removal would fail.
  void TearDown() {
    for (Family* f : {&v4_, &v6_}) {
      if (f->acceptor) {
        std::error_code ec;
        f->acceptor->close(ec);
      }
    }
    for (bool v6 : rules_) RemoveRules(v6);
    rules_.clear();
    const std::uint32_t table = s_.autoOutbounds ? tun::kRouteTable : RT_MAIN;
    for (const auto& p : routes_) {
      if (auto r = nl_.Route(false, ifindex_, p, table); !r)
        engine_.Log().Write(LogLevel::kWarning, "tun: " + r.error().Message());
    }
    routes_.clear();
    if (sd_) {
      std::error_code ec;
      sd_->close(ec);  // closes fd_
      sd_.reset();
      fd_ = -1;
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // A packet into the adapter, behind the offload header when the adapter
  // has one (`h` then says how the kernel is to finish the packet).
  void Write(const OffloadHeader& h, const void* data, std::size_t len) {
    if (fd_ < 0 || stopped_) return;
    ssize_t n;
    if (vnet_) {
      iovec iov[2] = {{const_cast<OffloadHeader*>(&h), sizeof h}, {const_cast<void*>(data), len}};
      n = ::writev(fd_, iov, 2);
      len += sizeof h;
    } else {
      n = ::write(fd_, data, len);
    }
    if (n != static_cast<ssize_t>(len)) ++drops_;
  }
  void Write(const void* data, std::size_t len) { Write(OffloadHeader{}, data, len); }

  void ToProgram(std::size_t len) { traffic_.received.fetch_add(len, std::memory_order_relaxed); }
  void FromProgram(std::size_t len) { traffic_.sent.fetch_add(len, std::memory_order_relaxed); }

  awaitable<void> ReadLoop() {
    const std::size_t hdr = vnet_ ? sizeof(OffloadHeader) : 0;
    asio::steady_timer pause(*ctx_);
    for (;;) {
      auto [ec] = co_await sd_->async_wait(asio::posix::stream_descriptor::wait_read, kUse);
      if (stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      // Everything queued, one read per packet, before waiting again; the
      // bound leaves the thread's other work its turn under a flood.
      bool failed = false;
      for (int i = 0; i < 256 && !stopped_; ++i) {
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = errno != EAGAIN;
          break;
        }
        if (static_cast<std::size_t>(n) <= hdr) {
          ++drops_;
          continue;
        }
        OffloadHeader h{};
        if (hdr) std::memcpy(&h, buf_.data(), hdr);
        OnPacket(std::span<std::uint8_t>(buf_.data() + hdr, static_cast<std::size_t>(n) - hdr), h);
      }
      if (failed && !stopped_) {
        // A device that is down reports readiness with every wait.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kUse);
      }
    }
  }

  void OnPacket(std::span<std::uint8_t> b, OffloadHeader h) {
    Packet p;
    auto st = tun::Parse(b, p);
    if (st == tun::ParseStatus::kFragment) {
      // A datagram larger than the MTU: carried on once it is whole.
      auto r = frags_.Add(b, Clock::now(), whole_);
      if (r == tun::Reassembler::Status::kDropped) ++drops_;
      if (r != tun::Reassembler::Status::kDone) return;
      b = std::span<std::uint8_t>(whole_);
      h = OffloadHeader{};
      st = tun::Parse(b, p);
    }
    if (st != tun::ParseStatus::kOk) {
      ++drops_;
      return;
    }
    if (p.proto == tun::kProtoTcp) OnTcp(b, p, h);
    else if (p.proto == tun::kProtoUdp) OnUdp(b, p);
    else ++drops_;
  }

  void OnTcp(std::span<std::uint8_t> b, const Packet& p, const OffloadHeader& h) {
    const bool partial = (h.flags & tun::linux_nl::kNeedsChecksum) != 0;
    Family& f = p.version == 4 ? v4_ : v6_;
    if (!f.on) {
      ++drops_;
      return;
    }
    auto now = Clock::now();
    if (p.dst == f.fake) {
      if (p.src != f.local || p.sport != f.listenPort) {
        ++drops_;
        return;
      }
      auto flow = nat_.FromListener(p.dport, p.tcpFlags, now);
      if (!flow) {
        ++drops_;
        return;
      }
      tun::Rewrite(b, p, flow->target, flow->client, partial);
      // Only this pass is the program's: the kernel's copy of the packet
      // crossed the adapter once already on its way here.
      ToProgram(p.end);
    } else {
      auto port = nat_.FromClient(p.Source(), p.Dest(), p.tcpFlags, now);
      if (!port) {
        ++drops_;
        return;
      }
      tun::Rewrite(b, p, Endpoint{f.fake, *port}, Endpoint{f.local, f.listenPort}, partial);
      FromProgram(p.end);
    }
    Write(h, b.data(), p.end);
  }

  awaitable<void> Accept(Family& f) {
    for (;;) {
      asio::io_context& target = engine_.NextContext();
      auto [ec, sock] = co_await f.acceptor->async_accept(target, kUse);
      if (stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !f.acceptor->is_open()) co_return;
        asio::steady_timer t(*ctx_, std::chrono::milliseconds(50));
        co_await t.async_wait(kUse);
        continue;
      }
      std::error_code pe;
      auto peer = sock.remote_endpoint(pe);
      if (pe || IpAddr::FromAsio(peer.address()) != f.fake) continue;
      auto flow = nat_.Lookup(peer.port());
      if (!flow) continue;
      sock.set_option(tcp::no_delay(true), pe);
      asio::co_spawn(target, Serve(std::move(sock), *flow), asio::detached);
    }
  }

  awaitable<void> Serve(tcp::socket sock, tun::TcpNat::Flow flow) {
    Metadata m;
    m.inboundTag = c_.tag;
    m.sourceIp = flow.client.ip.ToAsio();
    m.sourcePort = flow.client.port;
    m.dst = Destination::FromEndpoint(flow.target.ip.ToAsio(), flow.target.port);
    m.network = Network::kTcp;
    // The program's handshake finished with the kernel already: there is
    // nothing to answer, a failed dial just closes the connection.
    co_await engine_.Dispatch(std::make_unique<TcpStream>(std::move(sock)), std::move(m), c_.sniffing,
                              [](Stream&, Outcome) -> awaitable<void> { co_return; });
  }

  void OnUdp(std::span<std::uint8_t> b, const Packet& p) {
    FromProgram(p.end);
    auto now = Clock::now();
    std::string payload(reinterpret_cast<const char*>(b.data() + p.payload), p.PayloadSize());
    if (p.dport == 53 && std::find(dns_.begin(), dns_.end(), p.dst) != dns_.end()) {
      if (dnsInFlight_ >= kMaxDnsInFlight) {
        ++drops_;
        return;
      }
      ++dnsInFlight_;
      asio::co_spawn(*ctx_, AnswerDns(std::move(payload), p.Source(), p.Dest()), asio::detached);
      return;
    }
    UdpKey key{p.Source(), p.Dest()};
    auto it = udp_.find(key);
    if (it == udp_.end()) {
      if (udp_.size() >= kMaxUdpFlows) {
        ++drops_;
        return;
      }
      auto f = std::make_shared<UdpFlow>();
      f->client = p.Source();
      f->target = p.Dest();
      f->last = now;
      // A QUIC client names its server in its first datagram; later ones
      // of the flow are encrypted with keys we do not have.
      if (c_.sniffing.enabled && std::find(c_.sniffing.destOverride.begin(), c_.sniffing.destOverride.end(),
                                           "quic") != c_.sniffing.destOverride.end())
        f->domain = SniffQuic(payload);
      it = udp_.emplace(key, f).first;
      asio::co_spawn(*ctx_, RunUdp(f), asio::detached);
    }
    auto& f = it->second;
    f->last = now;
    if (f->queue.size() >= kMaxQueued) {
      ++drops_;
      return;
    }
    f->queue.push_back(std::move(payload));
    if (f->conn && !f->sending) {
      f->sending = true;
      asio::co_spawn(*ctx_, Drain(f), asio::detached);
    }
  }

  awaitable<void> AnswerDns(std::string query, Endpoint client, Endpoint server) {
    std::string answer = co_await engine_.Dns().Answer(ctx_->get_executor(), query);
    --dnsInFlight_;
    if (stopped_ || answer.empty()) co_return;
    for (const auto& pkt : tun::BuildUdp(server, client, answer, s_.mtu)) {
      ToProgram(pkt.size());
      Write(pkt.data(), pkt.size());
    }
  }

  awaitable<void> RunUdp(std::shared_ptr<UdpFlow> f) {
    Metadata m;
    m.inboundTag = c_.tag;
    m.sourceIp = f->client.ip.ToAsio();
    m.sourcePort = f->client.port;
    m.dst = Destination::FromEndpoint(f->target.ip.ToAsio(), f->target.port);
    m.network = Network::kUdp;
    if (!f->domain.empty()) {
      // The name steers the routing; datagrams still go to the address the
      // program chose, as a UDP flow has no later point to re-resolve at.
      m.dst.host = f->domain;
      m.protocol = "quic";
    }
    const std::string where = m.dst.Text();
    auto conn = co_await engine_.DispatchPacket(ctx_->get_executor(), std::move(m));
    if (stopped_ || f->dead) co_return;
    if (!conn) {
      engine_.Log().Write(LogLevel::kWarning, "tun: udp to " + where + ": " + conn.error().Text());
      Forget(f);
      co_return;
    }
    f->conn = std::move(*conn);
    if (!f->queue.empty() && !f->sending) {
      f->sending = true;
      asio::co_spawn(*ctx_, Drain(f), asio::detached);
    }
    std::vector<char> buf(65536);
    for (;;) {
      Destination from;
      std::error_code ec;
      std::size_t n = co_await f->conn->Receive(buf, from, ec);
      if (ec || stopped_ || f->dead) break;
      f->last = Clock::now();
      Endpoint src = f->target;
      if (from.ip && from.ip->is_v4() == !f->client.ip.v6) src = Endpoint{IpAddr::FromAsio(*from.ip), from.port};
      auto pkts = tun::BuildUdp(src, f->client, std::span<const char>(buf.data(), n), s_.mtu);
      if (pkts.empty()) ++drops_;
      for (const auto& pkt : pkts) {
        ToProgram(pkt.size());
        Write(pkt.data(), pkt.size());
      }
    }
    if (!stopped_) Forget(f);
  }

  awaitable<void> Drain(std::shared_ptr<UdpFlow> f) {
    Destination to = Destination::FromEndpoint(f->target.ip.ToAsio(), f->target.port);
    while (!f->queue.empty() && f->conn && !f->dead && !stopped_) {
      std::string d = std::move(f->queue.front());
      f->queue.pop_front();
      std::error_code ec;
      co_await f->conn->Send(to, d, ec);
      if (ec) ++drops_;
    }
    f->sending = false;
  }

  // Closes idle UDP flows; their receive loops then end and forget them.
  awaitable<void> Sweep() {
    asio::steady_timer t(*ctx_);
    while (!stopped_) {
      t.expires_after(kUdpSweep);
      co_await t.async_wait(kUse);
      if (stopped_) co_return;
      auto now = Clock::now();
      frags_.Expire(now);
      for (auto it = udp_.begin(); it != udp_.end();) {
        if (now - it->second->last > kUdpIdle) {
          Kill(*it->second);
          it = udp_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void Kill(UdpFlow& f) {
    f.dead = true;
    if (f.conn) f.conn->Close();
  }

  void Forget(const std::shared_ptr<UdpFlow>& f) {
    auto it = udp_.find({f->client, f->target});
    if (it != udp_.end() && it->second == f) udp_.erase(it);
    Kill(*f);
  }

  const InboundConfig& c_;
  Engine& engine_;
  NodeCounters& traffic_;
  tun::TunSettings s_;
  tun::TcpNat nat_;
  tun::linux_nl::Netlink nl_;
  asio::io_context* ctx_ = nullptr;
  int fd_ = -1;
  bool vnet_ = false;  // packets carry an OffloadHeader (offloads on)
  int ifindex_ = 0;
  std::unique_ptr<asio::posix::stream_descriptor> sd_;
  Family v4_, v6_;
  std::vector<IpAddr> dns_;
  std::vector<tun::linux_nl::Prefix> routes_;
  std::vector<bool> rules_;
  // Everything below is touched only on ctx_'s thread.
  std::vector<std::uint8_t> buf_;
  tun::Reassembler frags_;
  std::vector<std::uint8_t> whole_;
  std::unordered_map<UdpKey, std::shared_ptr<UdpFlow>, tun::EndpointPairHash> udp_;
  std::size_t dnsInFlight_ = 0;
  std::uint64_t drops_ = 0;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<Inbound>> MakeTunInbound(const InboundConfig& c, Engine& engine) {
  auto s = tun::ParseSettings(c.settings);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Inbound>(new TunInbound(c, engine, std::move(*s)));
}

}  // namespace qorv::core
