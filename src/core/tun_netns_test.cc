// The TUN inbound end to end: the real core child in a client network
// namespace, real servers in a server namespace behind a veth pair. Every
// address lives inside the two namespaces that the test makes and removes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

// Runs a fixed command line; the only variable parts are our own namespace
// names and paths.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Runs fn on a thread that has entered the namespace (setns moves only the
// calling thread).
void InNs(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// An IPv4 or IPv6 socket address from its text.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  SockAddr(const char* ip, std::uint16_t port) {
    if (std::strchr(ip, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto a = Addr(ip, port);
      std::memcpy(&ss, &a, sizeof a);
      len = sizeof a;
    }
  }
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&ss); }
};

// The servers of the far side, each on its own thread inside the server
// namespace: HTTP with a body much larger than the MTU, a UDP echo that
// answers "big" with 3000 bytes, and a DNS server that knows one name.
class Servers {
 public:
  explicit Servers(const std::string& ns) {
    std::atomic<int> ready{0};
    for (const char* ip : {"10.88.0.1", "fd88::1"}) {
      threads_.emplace_back([this, ns, ip, &ready] { Enter(ns); Http(ready, ip); });
      threads_.emplace_back([this, ns, ip, &ready] { Enter(ns); Udp(ready, ip, 9000); });
    }
    threads_.emplace_back([this, ns, &ready] { Enter(ns); Udp(ready, "10.88.0.1", 53); });
    for (int i = 0; i < 200 && ready < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Servers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  static constexpr std::size_t kBody = 200000;
  std::atomic<int> dnsQueries{0};

 private:
  static void Enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::setns(fd, CLONE_NEWNET);
      ::close(fd);
    }
  }
  void Http(std::atomic<int>& ready, const char* ip) {
    SockAddr a(ip, 8080);
    int s = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, a.Get(), a.len) != 0) ADD_FAILURE() << "bind " << ip << ": " << std::strerror(errno);
    ::listen(s, 16);
    ++ready;
    std::string body(kBody, 'b');
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
    while (!stop_) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{3, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      char req[2048];
      (void)::recv(c, req, sizeof req, 0);
      (void)SendAll(c, resp);
      ::close(c);
    }
    ::close(s);
  }
  void Udp(std::atomic<int>& ready, const char* ip, std::uint16_t port) {
    SockAddr a(ip, port);
    int s = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(s, a.Get(), a.len) != 0) ADD_FAILURE() << "bind " << ip << ": " << std::strerror(errno);
    ++ready;
    while (!stop_) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::string in(buf, static_cast<std::size_t>(n)), out;
      if (port == 53) {
        ++dnsQueries;
        out = DnsAnswer(in);
      } else {
        out = in == "big" ? std::string(3000, 'U') : "echo:" + in;
      }
      if (!out.empty()) ::sendto(s, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    ::close(s);
  }
  // An A answer 10.88.0.1 for "origin.test", NXDOMAIN for anything else.
  static std::string DnsAnswer(const std::string& q) {
    if (q.size() < 17) return {};
    std::string name = q.substr(12, q.find('\0', 12) - 12 + 1);
    std::string r = q.substr(0, 12 + name.size() + 4);
    bool known = name == std::string("\x06origin\x04test\x00", 13) && q[12 + name.size() + 1] == 1;
    r[2] = static_cast<char>(0x81);
    r[3] = static_cast<char>(known ? 0x80 : 0x83);
    r[6] = 0;
    r[7] = known ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (known) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x58\x00\x01", 16);
    return r;
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One UDP request from inside the client namespace; the reply or "".
std::string UdpAsk(const std::string& ns, const char* ip, std::uint16_t port, const std::string& msg) {
  std::string got;
  InNs(ns, [&] {
    SockAddr a(ip, port);
    int s = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::sendto(s, msg.data(), msg.size(), 0, a.Get(), a.len);
    char buf[65536];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    ::close(s);
  });
  return got;
}

std::string DnsQuery(const std::string& name) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

std::uint64_t Counter(const std::string& ns, const std::string& which) {
  std::string v = ShOut("ip netns exec " + ns + " cat /sys/class/net/Qorv/statistics/" + which);
  return v.empty() ? 0 : std::stoull(v);
}

class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces and a TUN adapter";
    if (!HaveProgram("ip") || !HaveProgram("curl")) GTEST_SKIP() << "needs ip (iproute2) and curl";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
    const std::string id = std::to_string(::getpid());
    c_ = "qvt-c-" + id;
    s_ = "qvt-s-" + id;
    if (Sh("ip netns add " + c_) != 0 || Sh("ip netns add " + s_) != 0) {
      Cleanup();
      GTEST_SKIP() << "ip netns is not possible here";
    }
    made_ = true;
    const char* steps[] = {
        "ip link add qvt0 netns C type veth peer name qvt1 netns S",
        "ip -n C link set lo up", "ip -n S link set lo up",
        "ip -n C addr add 10.77.0.1/24 dev qvt0", "ip -n C link set qvt0 up",
        "ip -n S addr add 10.77.0.2/24 dev qvt1", "ip -n S link set qvt1 up",
        "ip -n S addr add 10.88.0.1/32 dev lo",
        "ip -n C route add default via 10.77.0.2",
        "ip -n S route add 172.19.0.0/30 via 10.77.0.1",
        "ip -n C addr add fd77::1/64 dev qvt0 nodad",
        "ip -n S addr add fd77::2/64 dev qvt1 nodad",
        "ip -n S addr add fd88::1/128 dev lo",
        "ip -n C -6 route add default via fd77::2",
    };
    for (std::string st : steps) {
      for (auto at = st.find(" C "); at != std::string::npos; at = st.find(" C ")) st.replace(at, 3, " " + c_ + " ");
      for (auto at = st.find(" S "); at != std::string::npos; at = st.find(" S ")) st.replace(at, 3, " " + s_ + " ");
      if (st.ends_with(" S")) st.replace(st.size() - 1, 1, s_);
      ASSERT_EQ(Sh(st), 0) << st;
    }
    char dir[] = "/tmp/qorv-tun-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { Cleanup(); }
  void Cleanup() {
    if (!c_.empty()) Sh("ip netns del " + c_);
    if (!s_.empty()) Sh("ip netns del " + s_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string Config() const {
    return R"({"log":{"loglevel":"info","error":")" + dir_ + R"(/core.log","access":")" + dir_ +
           R"(/access.log"},"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Qorv","mtu":1420,)"
           R"("gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["10.88.0.53"],)"
           R"("autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],"autoOutboundsInterface":"auto"},)"
           R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}],)"
           R"("outbounds":[{"tag":"direct","protocol":"freedom"}],"dns":{"servers":["10.88.0.1"]}})";
  }

  // Starts the core child inside the client namespace.
  bool StartCore(Child& core, std::string& answer) {
    if (!core.Spawn({"ip", "netns", "exec", c_, CoreExe(), "--qorvs-core"}, true)) return false;
    if (!core.Write(Config() + "\n")) return false;
    answer = core.ReadLine();
    return answer == "ok";
  }

  std::string Curl(const std::string& url) {
    return ShOut("ip netns exec " + c_ + " curl -sS -m 10 -o /dev/null -w '%{http_code} %{size_download}' " + url);
  }

  std::string File(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string c_, s_, dir_;
  bool made_ = false;
};

TEST_F(TunNetns, TcpUdpAndDnsCrossTheTunnelAndCloseRemovesEverything) {
  Servers servers(s_);
  Child core;
  std::string answer;
  ASSERT_TRUE(StartCore(core, answer)) << answer << "\n" << File("core.log");

  // The adapter exists with its MTU, and our routes and rules are in place.
  std::string link = ShOut("ip -n " + c_ + " link show Qorv");
  EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  EXPECT_NE(ShOut("ip -n " + c_ + " route show table all").find("0.0.0.0/1 dev Qorv"), std::string::npos);
  EXPECT_NE(ShOut("ip -n " + c_ + " rule").find("not from all fwmark 0x5156"), std::string::npos);

  const std::uint64_t rx0 = Counter(c_, "rx_bytes"), tx0 = Counter(c_, "tx_bytes");
  // TCP: a body of many MTUs arrives whole.
  EXPECT_EQ(Curl("http://10.88.0.1:8080/"), "200 " + std::to_string(Servers::kBody));
  // The core's count of the programs' traffic tells the download from the
  // upload; the adapter's own counters, which see every TCP packet twice
  // (once each way), cannot.
  ASSERT_TRUE(core.Write("stats\n"));
  std::uint64_t node[2] = {}, traffic[2] = {};
  const std::string stats = core.ReadLine();
  std::istringstream fields(stats);
  std::string word;
  ASSERT_TRUE(fields >> word >> node[0] >> node[1] >> traffic[0] >> traffic[1]) << stats;
  EXPECT_GE(traffic[0], Servers::kBody) << stats;
  EXPECT_LT(traffic[1], Servers::kBody / 4) << stats;
  EXPECT_EQ(node[0], 0u) << "a direct outbound is no node";
  // UDP: a small exchange, and a reply larger than the MTU that the core
  // must fragment on its way back into the adapter.
  EXPECT_EQ(UdpAsk(c_, "10.88.0.1", 9000, "ping"), "echo:ping");
  EXPECT_EQ(UdpAsk(c_, "10.88.0.1", 9000, "big"), std::string(3000, 'U'));
  // A datagram larger than the adapter's MTU leaves the program's stack in
  // fragments; the core puts it together, and the far side gets it whole.
  const std::string large(4000, 'L');
  auto echoedWhole = [&](const char* ip) {
    std::string r = UdpAsk(c_, ip, 9000, large);
    EXPECT_EQ(r.size(), 5 + large.size()) << ip;
    return r == "echo:" + large;
  };
  EXPECT_TRUE(echoedWhole("10.88.0.1"));

  // The same over IPv6, through the adapter's IPv6 address and route.
  EXPECT_NE(ShOut("ip -n " + c_ + " -6 route show table all").find("::/1 dev Qorv"), std::string::npos);
  EXPECT_EQ(Curl("http://[fd88::1]:8080/"), "200 " + std::to_string(Servers::kBody));
  EXPECT_EQ(UdpAsk(c_, "fd88::1", 9000, "ping6"), "echo:ping6");
  EXPECT_EQ(UdpAsk(c_, "fd88::1", 9000, "big"), std::string(3000, 'U'));
  EXPECT_TRUE(echoedWhole("fd88::1"));

  // DNS to the adapter's "dns" address, which no host has: the core's
  // resolver answers it by asking the server through the routing.
  std::string reply = UdpAsk(c_, "10.88.0.53", 53, DnsQuery("origin.test"));
  ASSERT_GE(reply.size(), 16u);
  EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
  EXPECT_EQ(reply.substr(reply.size() - 4), std::string("\x0a\x58\x00\x01", 4)) << "A 10.88.0.1";
  EXPECT_GE(servers.dnsQueries.load(), 1);

  // The adapter's own counters moved by at least the body, in both
  // directions, as the kernel hand-over passes each TCP packet twice.
  EXPECT_GE(Counter(c_, "tx_bytes") - tx0, Servers::kBody);
  EXPECT_GE(Counter(c_, "rx_bytes") - rx0, Servers::kBody);

  EXPECT_EQ(::kill(core.Pid(), 0), 0) << "the core is still running";
  core.CloseInput();
  EXPECT_EQ(core.Wait(10000), 0);

  std::string access = File("access.log");
  EXPECT_NE(access.find("tcp:10.88.0.1:8080 [tun-in -> direct]"), std::string::npos) << access;
  EXPECT_NE(access.find("udp:10.88.0.1:9000 [tun-in -> direct]"), std::string::npos) << access;
  EXPECT_NE(access.find("tcp:[fd88::1]:8080 [tun-in -> direct]"), std::string::npos) << access;
  EXPECT_NE(access.find("udp:[fd88::1]:9000 [tun-in -> direct]"), std::string::npos) << access;

  // Closing the input removed the adapter, its routes and the rules.
  EXPECT_NE(Sh("ip -n " + c_ + " link show Qorv"), 0);
  EXPECT_EQ(ShOut("ip -n " + c_ + " route show table 20822"), "");
  EXPECT_EQ(ShOut("ip -n " + c_ + " rule").find("20801"), std::string::npos) << ShOut("ip -n " + c_ + " rule") << File("core.log");
  EXPECT_EQ(ShOut("ip -n " + c_ + " -6 rule").find("20801"), std::string::npos);
}


// Programs on the machine can put anything into the adapter: a burst of
// SYNs that never complete, packets with broken headers, fragments and
// ICMP. The core keeps serving afterwards.
TEST_F(TunNetns, HostilePacketsAndASynFloodLeaveTheCoreServing) {
  Servers servers(s_);
  Child core;
  std::string answer;
  ASSERT_TRUE(StartCore(core, answer)) << answer << "\n" << File("core.log");
  int sent = 0;
  InNs(c_, [&] {
    int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0) return;
    auto dst = Addr("10.88.0.1", 0);
    auto packet = [&](std::uint8_t proto, std::string l4, std::uint16_t frag) {
      std::string ip(20, '\0');
      ip[0] = 0x45;
      ip[6] = static_cast<char>(frag >> 8);
      ip[7] = static_cast<char>(frag & 0xff);
      ip[8] = 64;
      ip[9] = static_cast<char>(proto);
      std::uint32_t s = htonl(0xac130001), d = htonl(0x0a580001);  // 172.19.0.1 -> 10.88.0.1
      std::memcpy(&ip[12], &s, 4);
      std::memcpy(&ip[16], &d, 4);
      std::string p = ip + l4;
      if (::sendto(raw, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) > 0) ++sent;
    };
    // 3000 half-open flows: bare SYNs from distinct source ports.
    for (int i = 0; i < 3000; ++i) {
      std::string tcp(20, '\0');
      tcp[0] = static_cast<char>((20000 + i) >> 8);
      tcp[1] = static_cast<char>((20000 + i) & 0xff);
      tcp[2] = 0;
      tcp[3] = 81;
      tcp[12] = 0x50;
      tcp[13] = 0x02;
      packet(6, tcp, 0);
    }
    const std::string hostile[] = {
        std::string("\x00\x01\x00\x51\x00\x00\x00\x00\x00\x00\x00\x00\x10\x02", 14),  // TCP cut short
        std::string(20, '\0') + "",                                                // TCP data offset 0
        std::string("\x00\x01\x00\x02\x00\x03\x00\x00", 8),                         // UDP length 3
        std::string("\x00\x01\x00\x02\xff\xff\x00\x00", 8),                         // UDP length past the end
        std::string(1, '\x08'),                                                     // ICMP stub
    };
    packet(6, hostile[0], 0);
    packet(6, hostile[1], 0);
    packet(17, hostile[2], 0);
    packet(17, hostile[3], 0);
    packet(1, hostile[4], 0);
    packet(17, std::string(64, 'f'), 0x2000);  // first fragment
    packet(17, std::string(64, 'f'), 0x0008);  // a later one alone
    ::close(raw);
  });
  EXPECT_GT(sent, 3000) << "the raw socket could not send";
  // Still serving, TCP and UDP alike, and the flood did not take every port.
  EXPECT_EQ(Curl("http://10.88.0.1:8080/"), "200 " + std::to_string(Servers::kBody));
  EXPECT_EQ(UdpAsk(c_, "10.88.0.1", 9000, "after"), "echo:after");
  EXPECT_EQ(::kill(core.Pid(), 0), 0);
  core.CloseInput();
  EXPECT_EQ(core.Wait(10000), 0);
  EXPECT_NE(File("core.log").find("packets dropped"), std::string::npos) << File("core.log");
}

}  // namespace
}  // namespace qorv::core::testing
