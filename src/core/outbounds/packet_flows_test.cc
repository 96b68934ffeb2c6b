// Datagrams over per-destination streams: a destination that goes quiet gives
// its stream back after the idle time while a busy one keeps its own, and the
// next datagram to the quiet one opens a fresh stream. Streams here echo in
// memory so the test controls every datagram; times are shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/outbounds/proxy_common.h"

namespace qorv::core {
namespace {

using namespace std::chrono_literals;

// Gives back each write as one datagram; records whether it was closed.
class EchoStream final : public Stream {
 public:
  EchoStream(asio::any_io_executor ex, std::shared_ptr<bool> closed)
      : ex_(ex), wake_(ex), closed_(std::move(closed)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor Executor() override { return ex_; }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    while (queue_.empty() && !*closed_) {
      co_await wake_.async_wait(kUse);
      wake_.expires_at(asio::steady_timer::time_point::max());
    }
    if (*closed_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    std::string d = std::move(queue_.front());
    queue_.pop_front();
    std::size_t n = std::min(buf.size(), d.size());
    std::memcpy(buf.data(), d.data(), n);
    ec = {};
    co_return n;
  }
  awaitable<void> WriteAll(std::span<const char> data, std::error_code& ec) override {
    ec = *closed_ ? std::make_error_code(std::errc::not_connected) : std::error_code();
    if (!ec) queue_.emplace_back(data.data(), data.size());
    wake_.cancel();
    co_return;
  }
  void ShutdownWrite() override {}
  void Close() override {
    *closed_ = true;
    wake_.cancel();
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::shared_ptr<bool> closed_;
  std::deque<std::string> queue_;
};

struct Opened {
  int count = 0;
  std::shared_ptr<bool> lastClosed;
};

TEST(PacketFlows, QuietDestinationGivesItsStreamBackAndReopens) {
  asio::io_context io;
  std::map<std::string, Opened> opened;
  auto opener = [&](asio::any_io_executor ex, Destination d) -> awaitable<Result<StreamPtr>> {
    auto& o = opened[d.Text()];
    ++o.count;
    o.lastClosed = std::make_shared<bool>(false);
    co_return StreamPtr(std::make_unique<EchoStream>(ex, o.lastClosed));
  };
  PerDestinationPacketConn conn(io.get_executor(), opener, false, 2048, {.idle = 500ms, .sweepEvery = 50ms});
  const Destination quiet = Destination::FromHost("127.0.0.1", 1001);
  const Destination busy = Destination::FromHost("127.0.0.1", 1002);
  std::string failure;
  bool finished = false;

  auto roundTrip = [&](const Destination& to, std::string payload) -> awaitable<bool> {
    std::error_code ec;
    co_await conn.Send(to, payload, ec);
    if (ec) co_return false;
    char buf[2048];
    Destination from;
    std::size_t n = co_await conn.Receive(buf, from, ec);
    co_return !ec && from.Text() == to.Text() && std::string(buf, n) == payload;
  };
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        if (!co_await roundTrip(quiet, "first")) failure = "first datagram to the quiet destination";
        // The busy destination talks every 50 ms for 1.2 s, more than twice
        // the idle time; the quiet one says nothing.
        asio::steady_timer t(io);
        for (int i = 0; i < 24 && failure.empty(); ++i) {
          if (!co_await roundTrip(busy, "busy " + std::to_string(i))) failure = "busy datagram " + std::to_string(i);
          t.expires_after(50ms);
          co_await t.async_wait(kUse);
        }
        if (failure.empty()) {
          if (!*opened["127.0.0.1:1001"].lastClosed) failure = "the quiet stream is still open";
          if (*opened["127.0.0.1:1002"].lastClosed) failure = "the busy stream was closed";
        }
        if (failure.empty() && !co_await roundTrip(quiet, "again")) failure = "datagram after the quiet spell";
        finished = true;
        conn.Close();
      },
      asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(finished) << "timed out";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(opened["127.0.0.1:1001"].count, 2) << "the quiet destination reopens once";
  EXPECT_EQ(opened["127.0.0.1:1002"].count, 1) << "the busy destination keeps its one stream";
}

}  // namespace
}  // namespace qorv::core
