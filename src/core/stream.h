// Byte streams between the engine's pieces.
//
// A Stream is what an outbound hands back for a destination and what an
// inbound hands the router: plain TCP today, and the seam that TLS, WebSocket
// and the encrypted proxy protocols wrap later. All calls happen on the
// stream's own executor (one io_context thread), so a stream needs no locks.
#pragma once

#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/net.h"

namespace qorv::core {

// A loop that keeps finding its socket ready never returns to the event
// loop on its own; every so many ready operations it gives the other
// connections on the thread a turn:  if (fair.Due()) co_await YieldToLoop();
class Fairness {
 public:
  bool Due() {
    if (++ready_ < kReadyRun) return false;
    ready_ = 0;
    return true;
  }
  void Waited() { ready_ = 0; }

 private:
  static constexpr int kReadyRun = 16;
  int ready_ = 0;
};
awaitable<void> YieldToLoop();

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor Executor() = 0;
  // Reads at least one byte; 0 with an error at the end of the stream.
  virtual awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) = 0;
  virtual awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) = 0;
  // Ends our sending side but keeps reading (half close).
  virtual void ShutdownWrite() = 0;
  // Aborts both directions; pending operations complete with an error.
  virtual void Close() = 0;
  // The plain socket underneath when bytes pass through unchanged, so the
  // relay may move them in the kernel; nullptr for transforming streams.
  virtual tcp::socket* PlainSocket() { return nullptr; }
  // The peer may have sent something since a read last found nothing to
  // take, so the next read asks the socket at once.
  virtual void MayHaveData() {}
};

using StreamPtr = std::unique_ptr<Stream>;

// Sets the size of `s` to n without zeroing what is added: for buffers the
// caller fills right away, where zeroing would be a second pass over every
// byte of the data path.
inline void ResizeForOverwrite(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
}

// Bytes read from an inner stream and not yet taken. Starts small and
// doubles whenever a read fills it (up to `max`), so bulk transfers move in
// large reads while idle connections stay small.
class ReceiveBuffer {
 public:
  ReceiveBuffer(std::size_t first, std::size_t max)
      : buf_(std::make_unique_for_overwrite<char[]>(first)), size_(first), max_(max) {}
  std::string_view View() const { return std::string_view(buf_.get() + start_, end_ - start_); }
  std::size_t Size() const { return end_ - start_; }
  void Consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // One read from `from`. `whole` is the largest piece the caller must see
  // at once (a record, a chunk): held bytes move to the front first when
  // less than that is free, and a full buffer grows, so a read never asks
  // for nothing.
  awaitable<void> Fill(Stream& from, std::size_t whole, std::error_code& ec);

 private:
  void Compact();
  void Grow(std::size_t to);
  // Not zeroed: every connection has one and only what was read is looked at.
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
  std::size_t max_;
  std::size_t start_ = 0, end_ = 0;
};

// Reads and writes that can finish at once are made on the spot rather than
// through the event loop, which would cost a queued handler and an extra
// epoll_wait each; only a socket that is not ready waits for readiness.
class TcpStream final : public Stream {
 public:
  // Our own reads and writes never block the thread; a socket that cannot be
  // switched reports that error from its first read or write.
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {
    if (!socket_.non_blocking()) socket_.non_blocking(true, setupError_);
  }
  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override;
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override;
  tcp::socket* PlainSocket() override { return &socket_; }
  void MayHaveData() override { drained_ = false; }
  tcp::socket& Socket() { return socket_; }
  // For a connection we just opened: its peer has not been asked anything
  // yet, so the first read goes straight to the reactor, whose own first try
  // would find what had come; a recv of ours before it would find nothing.
  // Not for an accepted connection: its client may have spoken already, and
  // what the reactor reads at once reaches us only through a queued handler
  // and another epoll_wait, where a recv of ours hands it over on the spot.
  void ExpectNothingYet() { drained_ = true; }

 private:
  tcp::socket socket_;
  std::error_code setupError_;
  Fairness fair_;
  bool drained_ = false;
};

// A stream that first gives back bytes already read from the inner stream
// (the rest of a request head), then reads through.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::string prefix, StreamPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override;
  awaitable<void> WriteAll(std::span<const char> buf, std::error_code& ec) override {
    return inner_->WriteAll(buf, ec);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  tcp::socket* PlainSocket() override { return prefix_.size() == used_ ? inner_->PlainSocket() : nullptr; }
  void MayHaveData() override { inner_->MayHaveData(); }

 private:
  std::string prefix_;
  std::size_t used_ = 0;
  StreamPtr inner_;
};

// Datagrams to and from many destinations (UDP ASSOCIATE, DNS, freedom UDP).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual awaitable<void> Send(const Destination& to, std::span<const char> data, std::error_code& ec) = 0;
  virtual awaitable<std::size_t> Receive(std::span<char> buf, Destination& from, std::error_code& ec) = 0;
  virtual void Close() = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

// Reads until `delim` shows up in `buf` or `limit` bytes are held; gives the
// position after the delimiter or npos with ec set.
awaitable<std::size_t> ReadUntil(Stream& s, std::string& buf, std::string_view delim, std::size_t limit,
                                 std::error_code& ec);
// Reads exactly n more bytes appended to buf.
awaitable<void> ReadExactly(Stream& s, std::string& buf, std::size_t n, std::error_code& ec);

}  // namespace qorv::core
