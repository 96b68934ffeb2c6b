// One non-blocking TCP connection attempt, polled in short slices so that a
// cancelled token ends it promptly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/linux/own_mark.h"
#include "api/netx.h"
#include "api/transport.h"

namespace qorv::api::netx {
namespace {

// Upper bound on how long a cancellation can go unnoticed while poll is waiting.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice, possibly hitting a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Success only tells that the address accepted a connection: the socket is closed on return and
// not handed over. Names are not looked up, so "localhost" fails as not numeric.
Result<void> ConnectAddress(const Token& token, const std::string& address, int port,
                            std::chrono::steady_clock::time_point deadline) {
  const std::string where = "dial " + address + ":" + std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(codes::kTransportFailed, where + ": not a numeric address");
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(codes::kTransportFailed, where + ": " + std::strerror(errno));
  // Has to come before connect, so that the first packet already leaves from a marked socket.
  MarkOwnSocket(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
  if (errno != EINPROGRESS) return Fail(codes::kTransportFailed, where + ": " + std::strerror(errno));
  for (;;) {
    if (token.Cancelled()) return Fail(codes::kCancelled, where + ": cancelled");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(codes::kTimedOut, where + ": timed out");
    const auto wait = std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now);
    pollfd p{fd.get(), POLLOUT, 0};
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin until the
    // deadline. With 20.4 ms left, poll waits 21 ms.
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0 && errno != EINTR) return Fail(codes::kTransportFailed, where + ": " + std::strerror(errno));
    // A finished slice or an interrupting signal just leads back to the cancel and deadline
    // checks.
    if (n <= 0) continue;
    int err = 0;
    socklen_t errLen = sizeof err;
    // The socket turns ready on failure as well as on success; SO_ERROR tells which it was.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err == 0) return {};
    return Fail(codes::kTransportFailed, where + ": " + std::strerror(err));
  }
}

// Binds to port 0 so that the kernel picks a free port, then reads the number back. The socket
// closes on return, so the port is not reserved for the caller.
Result<int> FreeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(codes::kTransportFailed, std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(codes::kTransportFailed, std::string("bind 127.0.0.1:0: ") + std::strerror(errno));
  }
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace qorv::api::netx
