#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/dns/dns.h"
#include "core/outbounds/outbound.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

// Addresses of a proxy's server names. Shared by both io threads; failures
// are never kept, and a kept address that refuses a connection is dropped
// and the name resolved afresh.
class NameCache {
 public:
  std::optional<std::vector<asio::ip::address>> Get(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = map_.find(host);
    if (it == map_.end()) return std::nullopt;
    if (Clock::now() >= it->second.until) {
      map_.erase(it);
      return std::nullopt;
    }
    return it->second.addrs;
  }
  void Put(const std::string& host, std::vector<asio::ip::address> addrs) {
    std::lock_guard lock(mu_);
    // A proxy has a handful of server names; the bound only guards against
    // a config that lists thousands.
    if (map_.size() >= kMaxNames) map_.clear();
    map_[host] = Entry{std::move(addrs), Clock::now() + kKeep};
  }
  void Forget(const std::string& host) {
    std::lock_guard lock(mu_);
    map_.erase(host);
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Short enough that a server moving to a new address is followed within
  // half a minute even when the old one still accepts connections.
  static constexpr auto kKeep = std::chrono::seconds(30);
  static constexpr std::size_t kMaxNames = 256;
  struct Entry {
    std::vector<asio::ip::address> addrs;
    Clock::time_point until;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

namespace {

// The kept addresses of `host` when there are any (`kept` says so), else a
// fresh answer, which is kept when there is a cache.
awaitable<Result<std::vector<asio::ip::address>>> Lookup(asio::any_io_executor ex, DnsResolver* dns,
                                                         const std::string& strategy, NameCache* names,
                                                         const std::string& host, bool* kept = nullptr) {
  if (names)
    if (auto hit = names->Get(host)) {
      if (kept) *kept = true;
      co_return std::move(*hit);
    }
  auto r = co_await ResolveFor(ex, dns, strategy, host);
  if (r && !r->empty() && names) names->Put(host, *r);
  co_return r;
}

// Plain UDP through the system, one socket per association (dual-stack).
class SystemPacketConn final : public PacketConn {
 public:
  SystemPacketConn(udp::socket s, DnsResolver* dns, std::string strategy, std::shared_ptr<NameCache> names)
      : socket_(std::move(s)), dns_(dns), strategy_(std::move(strategy)), names_(std::move(names)) {}
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    asio::ip::address a;
    if (to.ip) {
      a = *to.ip;
    } else {
      auto r = co_await Lookup(socket_.get_executor(), dns_, strategy_, names_.get(), to.host);
      if (!r || r->empty()) {
        ec = std::make_error_code(std::errc::host_unreachable);
        co_return;
      }
      a = r->front();
    }
    if (a.is_v4()) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
    auto [e, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), udp::endpoint(a, to.port), kUse);
    (void)n;
    ec = e;
  }
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    udp::endpoint ep;
    auto [e, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), ep, kUse);
    ec = e;
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    from = Destination::FromEndpoint(a, ep.port());
    co_return n;
  }
  void Close() override {
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
  DnsResolver* dns_;
  std::string strategy_;
  std::shared_ptr<NameCache> names_;
};

}  // namespace

awaitable<Result<std::vector<asio::ip::address>>> ResolveFor(asio::any_io_executor ex, DnsResolver* dns,
                                                            const std::string& strategy, const std::string& host) {
  bool useDns = strategy.rfind("UseIP", 0) == 0 || strategy.rfind("ForceIP", 0) == 0;
  Family fam = Family::kAny;
  if (strategy.ends_with("v4")) fam = Family::kV4;
  if (strategy.ends_with("v6")) fam = Family::kV6;
  if (useDns && dns) co_return co_await dns->Lookup(ex, host, fam);
  co_return co_await SystemLookup(ex, host, fam);
}

namespace {

// The outcome of a connect that was under way.
std::error_code ConnectResult(tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? std::error_code(err, asio::error::get_system_category()) : std::error_code{};
}

// Starts a connect on a non-blocking socket. A server on this machine or the
// next hop has usually answered by the time connect() returns, and asking
// the socket at once spares the round through the event loop and the
// deadline timer. nullopt: the handshake is still under way.
std::optional<std::error_code> ConnectNow(tcp::socket& s, const tcp::endpoint& ep) {
  std::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return ec;
  const int fd = s.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return std::error_code{};
  if (errno != EINPROGRESS && errno != EINTR) return std::error_code(errno, asio::error::get_system_category());
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return std::nullopt;
  // Writable without an error or hang-up is a finished handshake; only a
  // failed one needs SO_ERROR to say why.
  if (p.revents == POLLOUT) return std::error_code{};
  return ConnectResult(s);
}

}  // namespace

awaitable<Result<tcp::socket>> ConnectAny(asio::any_io_executor ex, const std::vector<asio::ip::address>& addrs,
                                          std::uint16_t port, std::uint32_t mark, std::uint32_t seconds) {
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  for (const auto& a : addrs) {
    tcp::socket s(ex);
    tcp::endpoint ep(a, port);
    std::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (mark) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    auto now = ConnectNow(s, ep);
    if (now) {
      ec = *now;
    } else {
      asio::steady_timer timer(ex, std::chrono::seconds(seconds));
      auto result = co_await (s.async_wait(tcp::socket::wait_write, kUse) || timer.async_wait(kUse));
      if (result.index() == 1) {
        last = std::make_error_code(std::errc::timed_out);
        continue;
      }
      auto [e] = std::get<0>(result);
      ec = e ? e : ConnectResult(s);
    }
    if (ec) {
      last = ec;
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    co_return std::move(s);
  }
  co_return Fail(
      codes::kDialFailed,
      "connect to " + EndpointText(addrs.empty() ? asio::ip::address() : addrs.front(), port) + ": " + last.message());
}

SystemDialer::SystemDialer(DnsResolver* dns, std::string domainStrategy, std::uint32_t mark,
                           std::uint32_t connectSeconds, bool cacheNames)
    : dns_(dns),
      domainStrategy_(std::move(domainStrategy)),
      mark_(mark),
      connectSeconds_(connectSeconds),
      names_(cacheNames ? std::make_shared<NameCache>() : nullptr) {}

SystemDialer::~SystemDialer() = default;

awaitable<Result<StreamPtr>> SystemDialer::Dial(asio::any_io_executor ex, Destination dst) {
  std::vector<asio::ip::address> addrs;
  bool kept = false;
  if (dst.ip) {
    addrs.push_back(*dst.ip);
  } else {
    auto r = co_await Lookup(ex, dns_, domainStrategy_, names_.get(), dst.host, &kept);
    if (!r) co_return Fail(Error::Wrap("resolve " + dst.host, r.error()));
    addrs = std::move(*r);
  }
  auto s = co_await ConnectAny(ex, addrs, dst.port, mark_, connectSeconds_);
  if (!s && kept) {
    // The kept addresses may be stale: ask again, and try once more when the
    // answer has changed.
    names_->Forget(dst.host);
    auto r = co_await Lookup(ex, dns_, domainStrategy_, names_.get(), dst.host);
    if (!r) co_return Fail(Error::Wrap("resolve " + dst.host, r.error()));
    if (*r != addrs) s = co_await ConnectAny(ex, *r, dst.port, mark_, connectSeconds_);
  }
  if (!s) co_return Fail(s.error());
  auto stream = std::make_unique<TcpStream>(std::move(*s));
  stream->ExpectNothingYet();
  co_return StreamPtr(std::move(stream));
}

awaitable<Result<PacketConnPtr>> SystemDialer::DialPacket(asio::any_io_executor ex) {
  udp::socket s(ex);
  std::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) co_return Fail(codes::kDialFailed, "udp socket: " + ec.message());
  if (mark_) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  co_return std::make_unique<SystemPacketConn>(std::move(s), dns_, domainStrategy_, names_);
}

}  // namespace qorv::core
