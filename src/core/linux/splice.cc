// splice(2) moves relay bytes socket -> pipe -> socket without copying them
// through user space; it is the cheapest path for plain TCP relays.
#include <fcntl.h>
#include <unistd.h>

#include "core/relay.h"

namespace qorv::core {

bool SpliceAvailable() { return true; }

// Returns an empty error code at end of stream. moved counts bytes that reached `to`, so after a
// failure it can be less than what was taken from `from`.
awaitable<std::error_code> SpliceCopy(tcp::socket& from, tcp::socket& to, std::uint64_t& moved) {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) co_return std::error_code(errno, std::system_category());
  struct PipeCloser {
    int* p;
    ~PipeCloser() {
      ::close(p[0]);
      ::close(p[1]);
    }
  } closer{p};
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  constexpr std::size_t kChunk = 1 << 20;
  Fairness fair;
  for (;;) {
    // While both sockets stay ready the loop never suspends by itself, so it has to give other
    // work on this thread a turn.
    if (fair.Due()) co_await YieldToLoop();
    ssize_t n = ::splice(from.native_handle(), nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return std::error_code();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return std::error_code(errno, std::system_category());
      // The pipe is empty at the start of each round, so EAGAIN here means `from` has nothing to
      // read, not that the pipe is full.
      fair.Waited();
      auto [we] = co_await from.async_wait(tcp::socket::wait_read, kUse);
      if (we) co_return we;
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(n);
    // Drains the pipe completely before reading again. Here EAGAIN means `to` is full, so only its
    // writability is awaited.
    while (pending > 0) {
      ssize_t m = ::splice(p[0], nullptr, to.native_handle(), nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<std::size_t>(m);
        moved += static_cast<std::uint64_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno != EAGAIN) co_return std::error_code(errno, std::system_category());
      auto [we] = co_await to.async_wait(tcp::socket::wait_write, kUse);
      if (we) co_return we;
    }
  }
}

}  // namespace qorv::core
