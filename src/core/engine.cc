#include "core/engine.h"

#include <future>
#include <map>
#include <set>

#include "core/outbounds/node_count.h"
#include "core/relay.h"
#include "core/tun/tun.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr int kThreads = 2;
constexpr auto kSniffWait = std::chrono::milliseconds(300);
}  // namespace

Result<std::unique_ptr<Engine>> Engine::Build(Config c, std::unique_ptr<ProcessLookup> processes) {
  std::unique_ptr<Engine> e(new Engine());
  e->config_ = std::move(c);
  const Config& cfg = e->config_;
  if (cfg.outbounds.empty()) return Fail(codes::kInvalidConfig, "outbounds: at least one outbound is required");
  auto dns = DnsResolver::Build(cfg.dns, &e->log_);
  if (!dns) return std::unexpected(dns.error());
  e->dns_ = std::move(*dns);
  if (auto r = e->BuildOutbounds(); !r) return std::unexpected(r.error());
  std::vector<Outbound*> outs;
  for (auto& o : e->outbounds_) outs.push_back(o.get());
  e->processes_ = std::make_unique<ProcessResolver>(processes ? std::move(processes) : MakeProcessLookup());
  auto router = Router::Build(cfg.routing, outs, cfg.assetDir, e->processes_.get());
  if (!router) return std::unexpected(router.error());
  e->router_ = std::move(*router);

  Engine* self = e.get();
  e->dns_->SetRoute([self](asio::any_io_executor ex, Destination d) -> awaitable<Result<PacketConnPtr>> {
    Metadata m;
    m.inboundTag = self->config_.dns.tag;
    m.network = Network::kUdp;
    m.dst = std::move(d);
    co_return co_await self->DispatchPacket(ex, std::move(m));
  });

  std::set<std::string> tags;
  for (std::size_t i = 0; i < cfg.inbounds.size(); ++i) {
    const auto& in = cfg.inbounds[i];
    std::string path = "inbounds[" + std::to_string(i) + "]";
    if (!in.tag.empty() && !tags.insert(in.tag).second)
      return Fail(codes::kInvalidConfig, path + ".tag: \"" + in.tag + "\" is used twice");
    Result<std::unique_ptr<Inbound>> made = Fail(codes::kInvalidConfig, "");
    if (in.protocol == "http") made = MakeHttpInbound(in, *e);
    else if (in.protocol == "socks" || in.protocol == "mixed") made = MakeSocksInbound(in, *e);
    else if (in.protocol == "tun") made = MakeTunInbound(in, *e);
    else
      return Fail(codes::kInvalidConfig, path + ".protocol: inbound protocol \"" + in.protocol + "\" is not supported");
    if (!made) return Fail(Error::Wrap(path, made.error()));
    e->inbounds_.push_back(std::move(*made));
  }
  if (auto r = e->log_.Open(cfg.log.level, cfg.log.error, cfg.log.access, cfg.log.dnsLog); !r)
    return std::unexpected(r.error());
  return e;
}

Result<void> Engine::BuildOutbounds() {
  const auto& list = config_.outbounds;
  std::map<std::string, std::size_t> byTag;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].tag.empty()) continue;
    if (!byTag.emplace(list[i].tag, i).second)
      return Fail(codes::kInvalidConfig,
                  "outbounds[" + std::to_string(i) + "].tag: \"" + list[i].tag + "\" is used twice");
  }
  // Chains must end at the system; a loop would dial forever.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::set<std::size_t> seen{i};
    std::size_t at = i;
    while (!list[at].dialerProxy.empty()) {
      auto it = byTag.find(list[at].dialerProxy);
      if (it == byTag.end())
        return Fail(codes::kInvalidConfig, "outbounds[" + std::to_string(at) +
                                               "].streamSettings.sockopt.dialerProxy: \"" + list[at].dialerProxy +
                                               "\" names no outbound");
      if (!seen.insert(it->second).second)
        return Fail(codes::kInvalidConfig,
                    "outbounds[" + std::to_string(i) + "]: dialerProxy chain loops back on itself");
      at = it->second;
    }
  }
  OutboundDeps deps{dns_.get(), &log_, std::max<std::uint32_t>(config_.policy.handshakeSeconds * 2, 5)};
  // With a tunnel that captures the default routes, the core's own sockets
  // must carry the mark that routes them past it.
  const std::uint32_t tunMark = tun::OutboundMark(config_);
  // Each proxy server's bytes are counted once, on the dialer of the proxy
  // outbound nearest the wire: a proxy chained through another proxy is
  // already inside the other's counted stream, while one chained through a
  // freedom outbound (fragmentation) is still the node's traffic.
  const auto isProxy = [&](std::size_t i) {
    const auto& proto = list[i].protocol;
    return proto != "freedom" && proto != "blackhole" && proto != "dns";
  };
  const auto proxyBelow = [&](std::size_t i) {
    for (std::size_t at = i; !list[at].dialerProxy.empty();) {
      at = byTag[list[at].dialerProxy];
      if (isProxy(at)) return true;
    }
    return false;
  };
  node_ = std::make_shared<NodeCounters>();
  // Build in dependency order: an outbound after the one it dials through.
  std::vector<Outbound*> built(list.size(), nullptr);
  outbounds_.resize(list.size());
  for (std::size_t round = 0; round < list.size(); ++round) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (built[i]) continue;
      std::unique_ptr<Dialer> dialer;
      if (list[i].dialerProxy.empty()) {
        dialer = std::make_unique<SystemDialer>(dns_.get(), list[i].sockoptDomainStrategy,
                                                list[i].mark ? list[i].mark : tunMark, deps.connectSeconds, isProxy(i));
      } else {
        Outbound* via = built[byTag[list[i].dialerProxy]];
        if (!via) continue;
        dialer = std::make_unique<ChainDialer>(via);
      }
      if (isProxy(i) && !proxyBelow(i)) dialer = CountingDialer(std::move(dialer), node_);
      auto o = MakeOutbound(list[i], std::move(dialer), deps);
      if (!o) return Fail(Error::Wrap("outbounds[" + std::to_string(i) + "]", o.error()));
      built[i] = o->get();
      outbounds_[i] = std::move(*o);
    }
  }
  return {};
}

Engine::~Engine() { Close(); }

std::optional<NodeBytes> Engine::Traffic() const {
  if (!traffic_) return std::nullopt;
  return NodeBytes{traffic_->received.load(std::memory_order_relaxed), traffic_->sent.load(std::memory_order_relaxed)};
}

NodeCounters& Engine::AdapterTraffic() {
  if (!traffic_) traffic_ = std::make_shared<NodeCounters>();
  return *traffic_;
}

NodeBytes Engine::Node() const {
  if (!node_) return {};
  return NodeBytes{node_->received.load(std::memory_order_relaxed), node_->sent.load(std::memory_order_relaxed)};
}

asio::io_context& Engine::NextContext() { return *contexts_[next_++ % contexts_.size()]; }

std::vector<asio::io_context*> Engine::Contexts() const {
  std::vector<asio::io_context*> out;
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

Result<void> Engine::Start() {
  for (int i = 0; i < kThreads; ++i) {
    contexts_.push_back(std::make_unique<Context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < inbounds_.size(); ++i) {
    if (auto r = inbounds_[i]->Listen(*contexts_[i % contexts_.size()]); !r) return r;  // the caller closes
  }
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  log_.Write(LogLevel::kInfo, "core started with " + std::to_string(inbounds_.size()) + " inbounds and " +
                                  std::to_string(outbounds_.size()) + " outbounds");
  return {};
}

void Engine::Close() {
  if (closed_) return;
  closed_ = true;
  // A listener is closed on its own thread, where its accept may be running;
  // a listener may have one on every context.
  for (auto& ctx : contexts_) {
    auto stop = [&] {
      for (auto& in : inbounds_) in->Stop(*ctx);
    };
    if (threads_.empty()) {
      stop();
      continue;
    }
    std::promise<void> done;
    asio::post(*ctx, [&] {
      stop();
      done.set_value();
    });
    done.get_future().wait();
  }
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  work_.clear();
  // Connections still waiting for a program lookup get their answer queued
  // on their contexts, which drop it below with the rest.
  if (processes_) processes_->Stop();
  // Whatever is still queued or suspended (coroutines, completed accepts)
  // may own sockets and timers of another context, so every context drops
  // its pending work while all of them are still alive; only then are they
  // destroyed.
  for (auto& ctx : contexts_) ctx->shutdown();
  inbounds_.clear();
  contexts_.clear();
  log_.Write(LogLevel::kInfo, "core stopped");
  log_.Close();
}

awaitable<Result<PacketConnPtr>> Engine::DispatchPacket(asio::any_io_executor ex, Metadata m) {
  // Only a "process" rule makes the pick wait (for the program lookup).
  Router::Choice choice;
  if (router_->NeedsProcess()) choice = co_await router_->Pick(ex, m, nullptr);
  else choice = router_->PickNow(m);
  if (!choice.outbound) co_return Fail(codes::kNoOutbound, "no outbound");
  if (log_.AccessEnabled())
    log_.Access(m.sourceIp ? EndpointText(*m.sourceIp, m.sourcePort) : std::string("core"), "udp", m.dst.Text(),
                m.inboundTag, choice.outbound->Tag(), !choice.outbound->Blocks());
  co_return co_await choice.outbound->DialUdp(ex);
}

awaitable<void> Engine::Dispatch(StreamPtr client, Metadata m, const Sniffing& sniff, Replier reply) {
  auto ex = client->Executor();
  bool replied = false;
  std::optional<Destination> dial;
  if (sniff.enabled) {
    // The client speaks first in HTTP and TLS: confirm the tunnel, read what
    // it sends, and route by the name it names.
    co_await reply(*client, Outcome::kOk);
    replied = true;
    std::string first(16 * 1024, '\0');
    std::size_t n = 0;
    std::error_code ec;
    asio::steady_timer t(ex, kSniffWait);
    auto which = co_await ([&]() -> awaitable<void> { n = co_await client->ReadSome(first, ec); }() || t.async_wait(kUse));
    if (which.index() == 0 && ec) co_return;
    first.resize(n);
    if (n > 0) {
      std::string protocol;
      std::string domain = SniffDomain(first, protocol);
      auto wants = [&](const std::string& p) {
        return std::find(sniff.destOverride.begin(), sniff.destOverride.end(), p) != sniff.destOverride.end();
      };
      m.protocol = protocol;
      if (!domain.empty() && wants(protocol)) {
        // routeOnly: the name steers the routing, the known address is dialled.
        if (sniff.routeOnly && m.dst.ip) dial = m.dst;
        else dial = Destination::FromHost(domain, m.dst.port);
        m.dst.host = domain;
      }
      client = std::make_unique<PrefixedStream>(std::move(first), std::move(client));
    }
  }
  auto choice = co_await router_->Pick(ex, m, dns_.get());
  Outbound* out = choice.outbound;
  if (!out) co_return;
  if (log_.AccessEnabled())
    log_.Access(m.sourceIp ? EndpointText(*m.sourceIp, m.sourcePort) : std::string("?"), "tcp", m.dst.Text(),
                m.inboundTag, out->Tag(), !out->Blocks());
  if (out->Blocks()) {
    if (!replied) co_await reply(*client, out->AnswersHttpBlock() ? Outcome::kBlocked : Outcome::kFailed);
    client->Close();
    co_return;
  }
  if (!replied && !out->DialConfirmsDestination()) {
    co_await reply(*client, Outcome::kOk);
    replied = true;
  }
  auto upstream = co_await out->DialTcp(ex, dial ? *dial : m.dst);
  if (!upstream) {
    log_.Write(LogLevel::kWarning, "[" + m.inboundTag + " -> " + out->Tag() + "] " + m.dst.Text() + ": " + upstream.error().Text());
    if (!replied) co_await reply(*client, Outcome::kFailed);
    client->Close();
    co_return;
  }
  if (!replied) co_await reply(*client, Outcome::kOk);
  auto stats = co_await Relay(*client, **upstream, config_.policy);
  if (log_.Enabled(LogLevel::kDebug))
    log_.Write(LogLevel::kDebug, "[" + m.inboundTag + " -> " + out->Tag() + "] " + m.dst.Text() + " closed, up " +
                                     std::to_string(stats.up) + " down " + std::to_string(stats.down));
}

}  // namespace qorv::core
