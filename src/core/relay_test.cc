// The relay between a client and a stream that decrypts: the upstream hands
// out whole 16383-byte chunks (a full shadowsocks chunk), as many as fit the
// buffer it is given. Everything must arrive in order, and a bulk transfer
// must soon move in large writes rather than one write per chunk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/relay.h"
#include "core/test_peers.h"

namespace qorv::core {
namespace {

constexpr std::size_t kChunk = 16383;

// A client that has nothing to send and keeps every write.
class RecordingClient final : public Stream {
 public:
  explicit RecordingClient(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor Executor() override { return ex_; }
  awaitable<std::size_t> ReadSome(std::span<char>, std::error_code& ec) override {
    ec = asio::error::eof;
    co_return 0;
  }
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    got.append(buf.data(), buf.size());
    ++writes;
    ec = {};
    co_return;
  }
  void ShutdownWrite() override {}
  void Close() override {}
  std::string got;
  std::size_t writes = 0;

 private:
  asio::any_io_executor ex_;
};

TEST(Relay, WholeChunksFromADecryptingStreamMoveInLargeWrites) {
  asio::io_context io;
  const std::string data = testing::Blob(8 << 20, 3);
  testing::PiecesStream upstream(io.get_executor(), data, [](std::size_t, std::size_t room) {
    return std::max<std::size_t>(1, room / kChunk) * kChunk;  // whole chunks, as many as fit
  });
  RecordingClient client(io.get_executor());
  RelayStats stats;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { stats = co_await Relay(client, upstream, PolicyConfig{}); }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(stats.down, data.size());
  EXPECT_TRUE(client.got == data);
  // 8 MiB is 513 chunks; once the buffer has grown to its largest a write
  // carries about 16 of them.
  EXPECT_LT(client.writes, 60u) << "writes per chunk: " << client.writes;
}

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(io), far(io);
  near.connect(a.local_endpoint());
  a.accept(far);
  return {std::move(near), std::move(far)};
}

// The relay between two real connections, with the test holding the far
// ends: what the client writes, what the server writes, and when the relay
// gave up.
TEST(Relay, ClosesOnlyAfterAWholeIdlePeriodWithoutTraffic) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int trickles;  // one byte from the client every 400 ms, then both ends finish
    bool closedIdle;
  };
  for (const Case& c : {Case{"silent both ways", 0, true}, Case{"a byte every 400 ms for 2.8 s", 7, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [clientEnd, clientSide] = Pair(io);
    auto [upstreamSide, serverEnd] = Pair(io);
    TcpStream client(std::move(clientSide)), upstream(std::move(upstreamSide));
    PolicyConfig policy;
    policy.connIdleSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await Relay(client, upstream, policy);
          took = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    std::string atServer;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          asio::steady_timer t(io);
          for (int i = 0; i < c.trickles; ++i) {
            t.expires_after(400ms);
            co_await t.async_wait(kUse);
            co_await asio::async_write(clientEnd, asio::buffer("x", 1), kUse);
          }
          if (c.trickles == 0) co_return;
          std::error_code ec;
          clientEnd.shutdown(tcp::socket::shutdown_send, ec);
          char buf[64];
          for (;;) {
            auto [rec, n] = co_await serverEnd.async_read_some(asio::buffer(buf), kUse);
            if (rec) break;
            atServer.append(buf, n);
          }
          serverEnd.shutdown(tcp::socket::shutdown_send, ec);
        },
        asio::detached);
    io.run_for(6s);
    ASSERT_TRUE(took.has_value()) << "the relay never ended";
    if (c.closedIdle) {
      // One idle second, checked once a second: gone after one to three.
      EXPECT_GE(*took, 1s);
      EXPECT_LE(*took, 3500ms);
      char b;
      EXPECT_EQ(::recv(serverEnd.native_handle(), &b, 1, MSG_DONTWAIT), 0) << "the server must see the close";
    } else {
      EXPECT_GE(*took, 2800ms) << "closed while bytes were still moving";
      EXPECT_EQ(atServer, std::string(static_cast<std::size_t>(c.trickles), 'x'));
    }
  }
}

}  // namespace
}  // namespace qorv::core
