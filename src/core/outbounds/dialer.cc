#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/dns/dns.h"
#include "core/outbounds/outbound.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {

// Plain UDP through the system, one socket per association (dual-stack).
class SystemPacketConn final : public PacketConn {
 public:
  SystemPacketConn(udp::socket s, DnsResolver* dns, std::string strategy)
      : socket_(std::move(s)), dns_(dns), strategy_(std::move(strategy)) {}
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    asio::ip::address a;
    if (to.ip) {
      a = *to.ip;
    } else {
      auto r = co_await ResolveFor(socket_.get_executor(), dns_, strategy_, to.host);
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
    asio::steady_timer timer(ex, std::chrono::seconds(seconds));
    auto result = co_await (s.async_connect(ep, kUse) || timer.async_wait(kUse));
    if (result.index() == 1) {
      last = std::make_error_code(std::errc::timed_out);
      continue;
    }
    auto [e] = std::get<0>(result);
    if (e) {
      last = e;
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    co_return std::move(s);
  }
  co_return Fail("dial_failed", "connect to " + EndpointText(addrs.empty() ? asio::ip::address() : addrs.front(), port) +
                                    ": " + last.message());
}

awaitable<Result<StreamPtr>> SystemDialer::Dial(asio::any_io_executor ex, Destination dst) {
  std::vector<asio::ip::address> addrs;
  if (dst.ip) {
    addrs.push_back(*dst.ip);
  } else {
    auto r = co_await ResolveFor(ex, dns_, domainStrategy_, dst.host);
    if (!r) co_return Fail(Error::Wrap("resolve " + dst.host, r.error()));
    addrs = std::move(*r);
  }
  auto s = co_await ConnectAny(ex, addrs, dst.port, mark_, connectSeconds_);
  if (!s) co_return Fail(s.error());
  co_return std::make_unique<TcpStream>(std::move(*s));
}

awaitable<Result<PacketConnPtr>> SystemDialer::DialPacket(asio::any_io_executor ex) {
  udp::socket s(ex);
  std::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) co_return Fail("dial_failed", "udp socket: " + ec.message());
  if (mark_) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  co_return std::make_unique<SystemPacketConn>(std::move(s), dns_, domainStrategy_);
}

}  // namespace qorv::core
