// Who may use an inbound: connections that say nothing are capped while in
// their handshake, failed authentications are logged at a bounded rate, and a
// SOCKS UDP association serves only the sender it was made for; through a
// real core's inbounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "core/inbounds/guard.h"
#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

using std::chrono::seconds;

TEST(FailureLog, OneLinePerPeriodCountingWhatWasLeftOut) {
  struct Step {
    int at;  // seconds since the first failure
    bool log;
    std::uint64_t unlogged;
  };
  const Step steps[] = {
      {0, true, 0},  {1, false, 0}, {2, false, 0}, {9, false, 0},  // a burst: one line
      {10, true, 3},                                               // the next period tells of the three
      {11, false, 0}, {40, true, 1},                               // a quiet spell: logged at once
      {41, false, 0}, {41, false, 0}, {50, true, 2},
  };
  FailureLog f;
  const FailureLog::TimePoint t0{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    auto v = f.Note(t0 + seconds(s.at));
    EXPECT_EQ(v.log, s.log);
    EXPECT_EQ(v.unlogged, s.unlogged);
  }
}

TEST(HandshakeGate, GivesSlotsUpToTheCapAndTakesThemBack) {
  HandshakeGate g;
  std::vector<HandshakeGate::Slot> held;
  for (std::size_t i = 0; i < HandshakeGate::kMaxOpen; ++i) {
    auto s = g.Enter();
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(g.Enter());
  held.back().Release();
  held.back().Release();  // twice gives back one slot, not two
  auto again = g.Enter();
  EXPECT_TRUE(again);
  EXPECT_FALSE(g.Enter());
  held.pop_back();  // a released slot's destructor gives nothing back
  EXPECT_FALSE(g.Enter());
  held.clear();
  EXPECT_TRUE(g.Enter());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The status line of the proxy's answer to one request.
std::string Ask(std::uint16_t port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  SendAll(fd, request);
  std::string got;
  for (int i = 0; i < 20 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    std::string more = RecvSome(fd, 4096);
    if (more.empty()) break;
    got += more;
  }
  ::close(fd);
  return got;
}

TEST(HttpInbound, SilentConnectionsPastTheCapAreClosedAndRefusalsDoNotFloodTheLog) {
  Origin origin("origin");
  const std::uint16_t port = FreePort();
  const auto dir = std::filesystem::temp_directory_path() / ("qorv-guard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string logPath = (dir / "core.log").string();
  // A handshake deadline far beyond the test: whatever closes a connection
  // here is the cap.
  auto core = Start(R"({"log":{"loglevel":"warning","error":")" + logPath +
                    R"("},"policy":{"levels":{"0":{"handshake":120}}},)"
                    R"("inbounds":[{"protocol":"http","listen":"127.0.0.1","port":)" +
                    std::to_string(port) + R"(,"settings":{"accounts":[{"user":"u","pass":"p"}]}}],)"
                    R"("outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(core) << core.error().Text();

  constexpr std::size_t kExtra = 8;
  std::vector<pollfd> fds;
  for (std::size_t i = 0; i < HandshakeGate::kMaxOpen + kExtra; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back({fd, POLLIN, 0});
  }
  // Exactly the connections past the cap end, long before any deadline.
  std::size_t closed = 0;
  for (int round = 0; round < 100 && closed < kExtra; ++round) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char b;
      EXPECT_EQ(::recv(p.fd, &b, 1, 0), 0) << "closed without a word";
      ::close(p.fd);
      p.fd = -1;
      ++closed;
    }
  }
  EXPECT_EQ(closed, kExtra);
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  // The silent ones gone, their slots come back and a real client is served.
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
  const std::string good = "GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  std::string answer;
  for (int i = 0; i < 50 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
    answer = Ask(port, good);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  // A client trying passwords is refused every time, but the log does not
  // get a line per try.
  const std::string bad = "GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTp4\r\n\r\n";
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Ask(port, bad).rfind("HTTP/1.1 407", 0), 0u) << i;
  (*core)->Close();

  const std::string log = ReadFile(logPath);
  EXPECT_GE(Count(log, "without valid credentials"), 1);
  EXPECT_LE(Count(log, "without valid credentials"), 3);
  EXPECT_GE(Count(log, "in their handshake"), 1);
  EXPECT_LE(Count(log, "in their handshake"), 2);
  std::filesystem::remove_all(dir);
}


// Echoes datagrams on 127.0.0.1 and records their payloads.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i < 2000 && !stop_; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        {
          std::lock_guard l(mu_);
          seen_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

int UdpClient() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(SocksInbound, AUdpAssociationServesOnlyTheSenderOfItsFirstDatagram) {
  UdpEcho echo;
  const std::uint16_t port = FreePort();
  auto core = Start(R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
                    R"(,"settings":{"udp":true}}],"outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(core) << core.error().Text();
  int control = Connect(port);
  ASSERT_GE(control, 0);
  ASSERT_TRUE(SendAll(control, std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(RecvSome(control, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(SendAll(control, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
  std::string rep = RecvSome(control, 10);
  ASSERT_EQ(rep.size(), 10u);
  ASSERT_EQ(rep[1], 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep.data() + 4, 4);
  std::memcpy(&relay.sin_port, rep.data() + 8, 2);

  std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  header.push_back(static_cast<char>(echo.Port() >> 8));
  header.push_back(static_cast<char>(echo.Port() & 0xff));
  auto send = [&](int fd, const std::string& payload) {
    std::string d = header + payload;
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  };
  auto receive = [](int fd) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 10 ? std::string(buf + 10, static_cast<std::size_t>(n) - 10) : std::string();
  };
  int owner = UdpClient(), other = UdpClient();
  send(owner, "first");
  EXPECT_EQ(receive(owner), "first");
  // Another program on the same address, from another port: its datagram
  // goes nowhere, and the owner's answers still come to the owner.
  send(other, "intruder");
  send(owner, "after");
  EXPECT_EQ(receive(owner), "after");
  EXPECT_EQ(echo.Seen(), (std::vector<std::string>{"first", "after"}));
  ::close(owner);
  ::close(other);
  ::close(control);
  (*core)->Close();
}

}  // namespace
}  // namespace qorv::core::testing
