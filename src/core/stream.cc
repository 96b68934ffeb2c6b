/*
 * Formats and parses destinations and moves bytes through the streams. A TcpStream read tries the
 * non-blocking socket at once unless the last read came back short; only then, or when the socket
 * is not ready, does it queue a read in the reactor. ReceiveBuffer keeps its unread bytes between
 * start_ and end_, and Fill adds behind them. ReadUntil and ReadExactly loop over ReadSome of
 * whatever stream they are given and append to the caller's string.
 */
#include "core/stream.h"

#include <algorithm>
#include <cstring>

namespace qorv::core {

std::string EndpointText(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

std::string Destination::Text() const {
  if (!host.empty()) {
    // Brackets keep the last colon the one before the port: host "fe80::1" with port 53 gives
    // "[fe80::1]:53".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
  }
  if (ip) return EndpointText(*ip, port);
  return ":" + std::to_string(port);
}

Destination Destination::FromHost(std::string_view host, std::uint16_t port) {
  Destination d;
  d.port = port;
  std::string h(host);
  // make_address takes no brackets, so "[::1]" has to lose them to be seen as an address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (!ec) {
    d.ip = a;
  } else {
    // One spelling per name: "Example.COM." becomes "example.com". tolower needs the unsigned
    // char, as a negative value is undefined there.
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!h.empty() && h.back() == '.') h.pop_back();
    d.host = std::move(h);
  }
  return d;
}

awaitable<void> YieldToLoop() { co_await asio::post(co_await asio::this_coro::executor, kUse); }

namespace {

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

awaitable<std::size_t> TcpStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  // setupError_ is never cleared, so a socket that could not be made non-blocking fails each call
  // and cannot block the thread.
  ec = setupError_;
  if (ec || buf.empty()) co_return 0;
  if (fair_.Due()) co_await YieldToLoop();
  // A short read emptied the socket's queue, so trying again at once would
  // almost surely be a wasted syscall; the queued read below is served as
  // soon as anything arrives (edge-triggered epoll keeps the event).
  if (!drained_) {
    std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!WouldBlock(ec)) {
      // A full read, say 4096 of 4096 bytes, may have left more behind, so the next call tries the
      // socket again.
      drained_ = n < buf.size();
      co_return n;
    }
  }
  // Suspending below lets other handlers run, so the count of ready operations starts over.
  fair_.Waited();
  // A read queued in the reactor rather than async_wait: asio re-arms the
  // descriptor with epoll_ctl on every wait, but a queued read costs no
  // syscall until data comes, and the reactor then reads it straight in.
  auto [we, got] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  ec = we;
  drained_ = got < buf.size();
  co_return got;
}

awaitable<void> TcpStream::WriteAll(std::span<const char> buf, std::error_code& ec) {
  ec = setupError_;
  if (ec) co_return;
  std::size_t off = 0;
  while (off < buf.size()) {
    std::size_t n = socket_.write_some(asio::buffer(buf.data() + off, buf.size() - off), ec);
    // A write may take only part of the bytes; on an error n is 0 and off stays put for the queued
    // write.
    off += n;
    if (!ec) continue;
    if (!WouldBlock(ec)) co_return;
    // As for reads: a queued write instead of async_wait spares an epoll_ctl
    // per wait.
    auto [we, sent] = co_await socket_.async_write_some(asio::buffer(buf.data() + off, buf.size() - off), kUse);
    off += sent;
    if (we) {
      ec = we;
      co_return;
    }
  }
  ec = {};
}

void TcpStream::ShutdownWrite() {
  // With an error_code the call does not throw on a socket that is already disconnected; the
  // outcome is dropped.
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpStream::Close() {
  std::error_code ec;
  socket_.close(ec);
}

void ReceiveBuffer::Compact() {
  // memmove, as the ranges can overlap: 30 bytes at offset 20 move to offset 0.
  std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

void ReceiveBuffer::Grow(std::size_t to) {
  auto bigger = std::make_unique_for_overwrite<char[]>(to);
  // Only unread bytes move, so `to` must be at least Size(). Views taken earlier point into the
  // freed buffer.
  std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(bigger);
  size_ = to;
}

awaitable<void> ReceiveBuffer::Fill(Stream& from, std::size_t whole, std::error_code& ec) {
  // With size_ 32768, start_ 30000, end_ 32000 and whole 16384, only 768 bytes are free; moving
  // the 2000 held bytes to the front frees 30768.
  if (start_ > 0 && size_ - end_ < whole) Compact();
  if (end_ == size_) {
    Compact();
    if (end_ == size_) Grow(size_ * 2);
  }
  std::size_t n = co_await from.ReadSome(std::span<char>(buf_.get() + end_, size_ - end_), ec);
  if (ec) co_return;
  end_ += n;
  if (end_ == size_ && size_ < max_) Grow(std::min(max_, size_ * 2));
}

awaitable<std::size_t> PrefixedStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  if (used_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - used_);
    std::memcpy(buf.data(), prefix_.data() + used_, n);
    used_ += n;
    if (used_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      // PlainSocket compares used_ with the prefix size, so a count left over here would hide the
      // inner socket for good.
      used_ = 0;
    }
    ec = {};
    co_return n;
  }
  co_return co_await inner_->ReadSome(buf, ec);
}

awaitable<std::size_t> ReadUntil(Stream& s, std::string& buf, std::string_view delim, std::size_t limit,
                                 std::error_code& ec) {
  std::size_t searched = 0;
  char chunk[4096];
  for (;;) {
    // The delimiter may straddle two reads, so the search steps back: after 100 bytes and a
    // delimiter of 4 it resumes at 96.
    std::size_t from = searched > delim.size() ? searched - delim.size() : 0;
    auto pos = buf.find(delim, from);
    if (pos != std::string::npos) {
      ec = {};
      // Bytes read past the delimiter stay in buf for the caller.
      co_return pos + delim.size();
    }
    searched = buf.size();
    if (buf.size() >= limit) {
      ec = std::make_error_code(std::errc::message_size);
      co_return std::string::npos;
    }
    std::size_t want = std::min(sizeof chunk, limit - buf.size());
    std::size_t n = co_await s.ReadSome(std::span<char>(chunk, want), ec);
    if (ec) co_return std::string::npos;
    buf.append(chunk, n);
  }
}

awaitable<void> ReadExactly(Stream& s, std::string& buf, std::size_t n, std::error_code& ec) {
  std::size_t start = buf.size();
  buf.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = co_await s.ReadSome(std::span<char>(buf.data() + start + got, n - got), ec);
    if (ec) {
      // Drops the unfilled tail, so buf ends with the bytes that did arrive.
      buf.resize(start + got);
      co_return;
    }
    got += k;
  }
  ec = {};
}

}  // namespace qorv::core
