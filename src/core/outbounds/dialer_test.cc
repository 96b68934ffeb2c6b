// A proxy's dialer keeps its server's addresses for a while, follows the
// server to a new address once the kept one refuses, and a direct dialer
// asks every time. Names come from a small DNS server of the test's own on
// loopback, whose answer the test changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "core/dns/dns.h"
#include "core/log.h"
#include "core/outbounds/outbound.h"
#include "core/test_peers.h"

namespace qorv::core {
namespace {

// Answers every A query with `address`, AAAA with nothing; counts queries.
class FakeDns {
 public:
  FakeDns() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int Queries() const { return queries_; }
  void Answer(std::uint32_t hostOrderIp) { address_ = hostOrderIp; }

 private:
  void Run() {
    for (int i = 0; i < 100000 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++queries_;
      std::string r(reinterpret_cast<char*>(q), static_cast<std::size_t>(n));
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      std::uint16_t type = static_cast<std::uint16_t>(q[n - 4] << 8 | q[n - 3]);
      if (type == 1) {
        r[7] = 1;  // one answer
        std::uint32_t ip = htonl(address_);
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04", 12);
        r.append(reinterpret_cast<const char*>(&ip), 4);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<std::uint32_t> address_{0x7f000001};
};

struct Fixture {
  FakeDns dns;
  Logger log;
  std::unique_ptr<DnsResolver> resolver;
  asio::io_context io;
  Fixture() {
    DnsConfig c;
    c.servers.push_back({"udp://127.0.0.1:" + std::to_string(dns.Port()), 53, {}});
    c.disableCache = true;  // only the dialer's own keeping is under test
    c.queryStrategy = "UseIPv4";
    auto r = DnsResolver::Build(c, &log);
    EXPECT_TRUE(r);
    resolver = std::move(*r);
    resolver->SetRoute([this](asio::any_io_executor ex, Destination) -> awaitable<Result<PacketConnPtr>> {
      SystemDialer direct(nullptr, "AsIs", 0, 5);
      co_return co_await direct.DialPacket(ex);
    });
  }
  // Dials and says where the connection went ("" on failure).
  std::string Dial(SystemDialer& d, std::uint16_t port) {
    std::string where;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Destination dst;
          dst.host = "proxy.test";
          dst.port = port;
          auto s = co_await d.Dial(io.get_executor(), dst);
          if (!s) co_return;
          auto* sock = (*s)->PlainSocket();
          if (sock) where = sock->remote_endpoint().address().to_string();
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    return where;
  }
};

TEST(SystemDialer, ProxyDialerKeepsServerAddressesAndFollowsAMove) {
  Fixture f;
  // Connections wait in the listeners' backlogs.
  std::uint16_t port = 0;
  int first = testing::ListenOn("127.0.0.1", port);
  ASSERT_GE(first, 0);
  int second = testing::ListenOn("127.0.0.2", port);
  ASSERT_GE(second, 0);
  SystemDialer proxy(f.resolver.get(), "UseIPv4", 0, 5, /*cacheNames=*/true);

  EXPECT_EQ(f.Dial(proxy, port), "127.0.0.1");
  int asked = f.dns.Queries();
  EXPECT_GE(asked, 1);
  EXPECT_EQ(f.Dial(proxy, port), "127.0.0.1");
  EXPECT_EQ(f.Dial(proxy, port), "127.0.0.1");
  EXPECT_EQ(f.dns.Queries(), asked) << "kept addresses are not asked for again";

  // The server moves: the old address refuses, the name now points to the
  // new one, and the very next connection gets there.
  f.dns.Answer(0x7f000002);
  close(first);
  EXPECT_EQ(f.Dial(proxy, port), "127.0.0.2");
  EXPECT_GT(f.dns.Queries(), asked);
  int after = f.dns.Queries();
  EXPECT_EQ(f.Dial(proxy, port), "127.0.0.2");
  EXPECT_EQ(f.dns.Queries(), after);

  // A refusing server whose name still gives the same address is not dialled
  // twice, and the failure is reported.
  close(second);
  EXPECT_EQ(f.Dial(proxy, port), "");
}

TEST(SystemDialer, DirectDialerAsksEveryTime) {
  Fixture f;
  std::uint16_t port = 0;
  int l = testing::ListenOn("127.0.0.1", port);
  ASSERT_GE(l, 0);
  SystemDialer direct(f.resolver.get(), "UseIPv4", 0, 5);
  EXPECT_EQ(f.Dial(direct, port), "127.0.0.1");
  int asked = f.dns.Queries();
  EXPECT_EQ(f.Dial(direct, port), "127.0.0.1");
  EXPECT_GT(f.dns.Queries(), asked);
  close(l);
}

// A connect still under way when connect() returns: the server's accept
// queue is full, so its SYN goes unanswered until the queue has room again
// and the client sends it once more (after about a second).
TEST(ConnectAny, WaitsForAHandshakeUnderWayAndGivesUpAtTheDeadline) {
  std::uint16_t port = 0;
  int l = testing::ListenOn("127.0.0.1", port);
  ASSERT_GE(l, 0);
  ASSERT_EQ(::listen(l, 0), 0);
  int queued = testing::Connect(port);  // fills the queue
  ASSERT_GE(queued, 0);
  const std::vector<asio::ip::address> at{asio::ip::make_address("127.0.0.1")};
  asio::io_context io;
  using Clock = std::chrono::steady_clock;

  // Nobody makes room: the dial ends at its deadline with a clear error.
  std::optional<Result<tcp::socket>> late;
  auto t0 = Clock::now();
  asio::co_spawn(io, [&]() -> awaitable<void> { late = co_await ConnectAny(io.get_executor(), at, port, 0, 1); },
                 asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(*late);
  EXPECT_NE(late->error().Text().find("timed out"), std::string::npos) << late->error().Text();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));

  // Room is made while the dial waits: it completes once the SYN is sent
  // again.
  std::optional<Result<tcp::socket>> waited;
  asio::steady_timer room(io, std::chrono::milliseconds(300));
  room.async_wait([&](std::error_code) {
    ::fcntl(l, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 4; ++i) {
      int c = ::accept(l, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  asio::co_spawn(io, [&]() -> awaitable<void> { waited = co_await ConnectAny(io.get_executor(), at, port, 0, 5); },
                 asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(8));
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(*waited) << waited->error().Text();
  std::error_code ec;
  EXPECT_EQ((*waited)->remote_endpoint(ec).port(), port);
  ::close(queued);
  ::close(l);
}

}  // namespace
}  // namespace qorv::core
