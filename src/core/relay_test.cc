// The relay between a client and a stream that decrypts: the upstream hands
// out whole 16383-byte chunks (a full shadowsocks chunk), as many as fit the
// buffer it is given. Everything must arrive in order, and a bulk transfer
// must soon move in large writes rather than one write per chunk.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qorv::core
