// One non-blocking TCP connection attempt, waited on with select() in short
// slices so that a cancelled token ends it promptly. select() rather than
// WSAPoll: older Windows 10 builds never report a refused connection there.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "api/netx.h"
#include "api/transport.h"
#include "api/windows/winsock.h"

namespace qorv::api::netx {
namespace {

// Longest single select() wait, which bounds how late a cancelled token is noticed.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Owns one socket handle, so each early return closes it. Copying is deleted because two owners
// would close the same handle twice.
class Sock {
 public:
  explicit Sock(SOCKET s) : s_(s) {}
  ~Sock() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

std::string WinsockText(int code) { return "winsock error " + std::to_string(code); }

}  // namespace

// Success carries no socket: the connection is closed on return, so the caller learns only that
// the address accepted it before the deadline.
Result<void> ConnectAddress(const Token& token, const std::string& address, int port,
                            std::chrono::steady_clock::time_point deadline) {
  const std::string where = "dial " + address + ":" + std::to_string(port);
  if (!WinsockReady()) return Fail(codes::kTransportFailed, where + ": Winsock unavailable");
  sockaddr_storage ss{};
  int len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(codes::kTransportFailed, where + ": not a numeric address");
  }
  // The handle is not inheritable, so a child process started meanwhile cannot hold the connection
  // open.
  Sock s(::WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return Fail(codes::kTransportFailed, where + ": " + WinsockText(WSAGetLastError()));
  u_long nonBlocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
    return Fail(codes::kTransportFailed, where + ": " + WinsockText(WSAGetLastError()));
  }
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  // WSAEWOULDBLOCK means the attempt is under way; any other error is final.
  if (const int e = WSAGetLastError(); e != WSAEWOULDBLOCK)
    return Fail(codes::kTransportFailed, where + ": " + WinsockText(e));
  for (;;) {
    if (token.Cancelled()) return Fail(codes::kCancelled, where + ": cancelled");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(codes::kTimedOut, where + ": timed out");
    // With 20 ms left the wait is 20 ms, not 50. Rounding up turns a remainder of 300 ns into 1
    // µs; rounding down would give zero and make the loop spin.
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(
        std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
    // select() overwrites the sets with its result, so they are rebuilt for each slice.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // Winsock reports a failed connect in the exception set, not as writable; without this a
    // refusal would look like a timeout.
    FD_SET(s.get(), &failed);
    timeval tv{static_cast<long>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return Fail(codes::kTransportFailed, where + ": " + WinsockText(WSAGetLastError()));
    if (n == 0) continue;
    int err = 0;
    int errLen = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errLen);
    if (FD_ISSET(s.get(), &writable) && err == 0) return {};
    // If the socket is marked failed but SO_ERROR gives 0, a refusal is reported rather than
    // "winsock error 0".
    return Fail(codes::kTransportFailed, where + ": " + WinsockText(err != 0 ? err : WSAECONNREFUSED));
  }
}

// Binds to port 0 so that the system picks a free port, then reads the choice back with
// getsockname. The socket closes on return, so the port is not reserved for the caller.
Result<int> FreeLoopbackPort() {
  if (!WinsockReady()) return Fail(codes::kTransportFailed, "winsock unavailable");
  Sock s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return Fail(codes::kTransportFailed, "socket: " + WinsockText(WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(codes::kTransportFailed, "bind 127.0.0.1:0: " + WinsockText(WSAGetLastError()));
  }
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace qorv::api::netx
