/*
 * Wraps a dialer so that the bytes its connections carry are added to a shared NodeCounters. Each
 * successful dial, for a stream or for packets, comes back inside a wrapper that forwards reads,
 * writes and closes to the real connection and adds the size once the inner call has returned. The
 * wrappers share ownership of the counters, so a connection may outlive the dialer that made it.
 * Relaxed additions lose nothing, but a reader may not infer any order between the two totals.
 */
#include "core/outbounds/node_count.h"

namespace qorv::core {
namespace {

class CountingStream final : public Stream {
 public:
  CountingStream(StreamPtr inner, std::shared_ptr<NodeCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override {
    const std::size_t n = co_await inner_->ReadSome(buf, ec);
    // Added without looking at ec, so bytes that arrive together with an error count as well.
    counters_->received.fetch_add(n, std::memory_order_relaxed);
    co_return n;
  }
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    co_await inner_->WriteAll(buf, ec);
    // ec does not tell how much of a failed write got out, so a buffer counts in full or not at
    // all.
    if (!ec) counters_->sent.fetch_add(buf.size(), std::memory_order_relaxed);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  // No kernel copy: bytes moved by splice would pass uncounted. Only plain
  // socks and http upstreams could splice at all; the encrypted protocols
  // transform every byte anyway.
  tcp::socket* PlainSocket() override { return nullptr; }
  void MayHaveData() override { inner_->MayHaveData(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<NodeCounters> counters_;
};

class CountingPacketConn final : public PacketConn {
 public:
  CountingPacketConn(PacketConnPtr inner, std::shared_ptr<NodeCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}
  awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) override {
    co_await inner_->Send(to, data, ec);
    // Counts the datagram's payload as handed over; the destination is not part of the figure.
    if (!ec) counters_->sent.fetch_add(data.size(), std::memory_order_relaxed);
  }
  awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) override {
    const std::size_t n = co_await inner_->Receive(buf, from, ec);
    if (!ec) counters_->received.fetch_add(n, std::memory_order_relaxed);
    co_return n;
  }
  void Close() override { inner_->Close(); }

 private:
  PacketConnPtr inner_;
  std::shared_ptr<NodeCounters> counters_;
};

class Counting final : public Dialer {
 public:
  Counting(std::unique_ptr<Dialer> inner, std::shared_ptr<NodeCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}
  awaitable<Result<StreamPtr>> Dial(asio::any_io_executor ex, Destination dst) override {
    auto s = co_await inner_->Dial(std::move(ex), std::move(dst));
    // A failed dial is passed on unchanged and leaves the counters alone.
    if (!s) co_return s;
    co_return StreamPtr(std::make_unique<CountingStream>(std::move(*s), counters_));
  }
  awaitable<Result<PacketConnPtr>> DialPacket(asio::any_io_executor ex) override {
    auto p = co_await inner_->DialPacket(std::move(ex));
    if (!p) co_return p;
    co_return PacketConnPtr(std::make_unique<CountingPacketConn>(std::move(*p), counters_));
  }

 private:
  std::unique_ptr<Dialer> inner_;
  std::shared_ptr<NodeCounters> counters_;
};

}  // namespace

// Takes over inner, while the caller can keep its own reference to counters and read them as
// connections run.
std::unique_ptr<Dialer> CountingDialer(std::unique_ptr<Dialer> inner, std::shared_ptr<NodeCounters> counters) {
  return std::make_unique<Counting>(std::move(inner), std::move(counters));
}

}  // namespace qorv::core
