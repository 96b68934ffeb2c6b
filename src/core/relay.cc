#include "core/relay.h"

#include <memory>

#include "core/watch.h"

namespace qorv::core {
using namespace asio::experimental::awaitable_operators;

namespace {

// A connection starts with a small buffer and doubles it whenever a read
// fills at least half of it: most connections stay small, a bulk transfer
// soon moves in large pieces with few system calls.
constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;

awaitable<void> Copy(Stream& from, Stream& to, std::uint64_t& moved, bool& failed) {
  std::error_code ec;
  tcp::socket* fs = from.PlainSocket();
  tcp::socket* ts = to.PlainSocket();
  if (fs && ts && SpliceAvailable()) {
    ec = co_await SpliceCopy(*fs, *ts, moved);
  } else {
    std::size_t size = kFirstBuffer;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      std::size_t n = co_await from.ReadSome(std::span<char>(buf.get(), size), ec);
      if (ec) break;
      co_await to.WriteAll(std::span<const char>(buf.get(), n), ec);
      if (ec) break;
      moved += n;
      // Half full counts as full: a decrypting stream hands out whole
      // chunks or records, which never fill the buffer to the byte, and a
      // buffer that never grew would cost a write per 16 KiB chunk.
      if (n * 2 >= size && size < kMaxBuffer) {
        size *= 2;
        buf = std::make_unique_for_overwrite<char[]>(size);
      }
      // A wrapper that became plain after its first bytes (fragmentation
      // done, prefix drained) lets the rest move in the kernel.
      if (!fs && from.PlainSocket() && to.PlainSocket() && SpliceAvailable()) {
        ec = co_await SpliceCopy(*from.PlainSocket(), *to.PlainSocket(), moved);
        break;
      }
    }
  }
  if (ec && ec != asio::error::eof) {
    failed = true;
    from.Close();
    to.Close();
  } else {
    to.ShutdownWrite();
  }
}

}  // namespace

awaitable<RelayStats> Relay(Stream& client, Stream& upstream, const PolicyConfig& policy) {
  RelayStats st;
  bool failed = false;
  // A connection on which nothing moved for a whole idle period is closed;
  // its copies then end on their own.
  std::uint64_t last = 0;
  Watch idle(client.Executor(), std::chrono::seconds(std::max<std::uint32_t>(policy.connIdleSeconds, 1)), [&] {
    if (st.up + st.down != last) {
      last = st.up + st.down;
      return true;
    }
    client.Close();
    upstream.Close();
    return false;
  });
  // The client has usually sent its first bytes while the destination was
  // dialled. Read at once, they go out with the request header before the
  // other direction starts; a read left to the reactor would hand them over
  // only through a queued handler and another epoll_wait.
  client.MayHaveData();
  co_await (Copy(client, upstream, st.up, failed) && Copy(upstream, client, st.down, failed));
  client.Close();
  upstream.Close();
  co_return st;
}

}  // namespace qorv::core
