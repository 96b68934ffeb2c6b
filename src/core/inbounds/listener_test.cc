// The listening side of the inbounds: a socket per io context that share
// one port, which must neither join another program's sockets nor outlive
// the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/core.h"
#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

std::string SocksConfig(std::uint16_t port) {
  return R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(}],"outbounds":[{"protocol":"freedom"}]})";
}

// Listening TCP sockets on 127.0.0.1:port, from the kernel's table.
int ListenersOn(std::uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    if (local == want && state == "0A") ++n;
  }
  return n;
}

// A socket bound without sharing: it succeeds only where nothing listens.
bool PortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(Listener, SocketsOnEveryContextServeAndCloseWithTheEngine) {
  const std::uint16_t port = FreePort();
  auto core = Start(SocksConfig(port));
  ASSERT_TRUE(core) << core.error().Text();
  // More than one socket, or connections are still handed between threads.
  EXPECT_GT(ListenersOn(port), 1);
  // The kernel spreads new connections over the sockets by their ports;
  // every one of them must be answered, whichever socket took it.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(RecvSome(fd, 2), std::string("\x05\x00", 2));
    ::close(fd);
  }
  (*core)->Close();
  EXPECT_EQ(ListenersOn(port), 0);
  EXPECT_LT(Connect(port, 200), 0);
  EXPECT_TRUE(PortFree(port));
}

TEST(Listener, RefusesAPortThatAnotherProgramShares) {
  // A listener that allows sharing, as a core that has not exited yet would
  // hold: joining it would split the connections with that program.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  auto core = Start(SocksConfig(port));
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().Text().rfind("start core: listen 127.0.0.1:" + std::to_string(port), 0), 0u)
      << core.error().Text();
  EXPECT_EQ(ListenersOn(port), 1);
  ::close(holder);
}

}  // namespace
}  // namespace qorv::core::testing
