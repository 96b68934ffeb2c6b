// The encrypted outbounds against independent servers from Debian's
// packages (ss-server, trojan, v2ray), run as black boxes on 127.0.0.1, with
// the real core child in between: downloads checked by SHA-256, refusals,
// certificate checks, and servers that die mid-stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/crypto.h"
#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

namespace fs = std::filesystem;
std::string P(std::uint16_t port) { return std::to_string(port); }

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kOtherUuid = "0f8b0a38-5a7a-4b8e-9d3e-6c1f2a7b9e10";

// An HTTP origin that serves one body to every request, one connection at
// a time. send() never raises SIGPIPE, so a peer that dies only ends the
// current answer.
class BlobOrigin {
 public:
  explicit BlobOrigin(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~BlobOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n";
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      for (std::size_t off = 0; off < body_.size() && !stop_;) {
        ssize_t n = ::send(c, body_.data() + off, std::min<std::size_t>(body_.size() - off, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// UDP echo on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A SOCKS5 UDP association with the core; RoundTrip sends one datagram to
// an echo on 127.0.0.1 and gives the echoed payload ("" on failure or
// time-out, or when the answer names another sender).
class UdpAssociation {
 public:
  explicit UdpAssociation(std::uint16_t socksPort) {
    c_ = Connect(socksPort);
    if (c_ < 0) return;
    if (!SendAll(c_, std::string("\x05\x01\x00", 3)) || RecvSome(c_, 2).size() != 2) return;
    if (!SendAll(c_, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    std::string rep = RecvSome(c_, 10);
    if (rep.size() < 10 || rep[1] != 0) return;
    relay_.sin_family = AF_INET;
    std::memcpy(&relay_.sin_addr, rep.data() + 4, 4);
    std::memcpy(&relay_.sin_port, rep.data() + 8, 2);
    if (relay_.sin_addr.s_addr == 0) relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(u_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpAssociation() {
    if (u_ >= 0) ::close(u_);
    if (c_ >= 0) ::close(c_);
  }
  // One datagram, no wait for an answer.
  void Send(std::uint16_t target, const std::string& payload) {
    if (u_ < 0) return;
    std::string d = Header(target) + payload;
    ::sendto(u_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
  }
  // The next answer's payload ("" after the 3-second wait).
  std::string Receive() {
    char buf[4096];
    ssize_t n = u_ < 0 ? -1 : ::recv(u_, buf, sizeof buf, 0);
    return n > 10 ? std::string(buf + 10, static_cast<std::size_t>(n) - 10) : std::string();
  }
  void CloseControl() {
    if (c_ >= 0) ::close(c_);
    c_ = -1;
  }
  std::string RoundTrip(std::uint16_t target, const std::string& payload) {
    if (u_ < 0) return "";
    std::string d = Header(target) + payload;
    std::string got;
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      ::sendto(u_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
      char buf[4096];
      ssize_t n = ::recv(u_, buf, sizeof buf, 0);
      // A late answer to an earlier attempt is as good as a fresh one.
      if (n > 10 && std::memcmp(buf, d.data(), 10) == 0) got.assign(buf + 10, static_cast<std::size_t>(n) - 10);
    }
    return got;
  }

 private:
  static std::string Header(std::uint16_t target) {
    std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    d.push_back(static_cast<char>(target >> 8));
    d.push_back(static_cast<char>(target & 0xff));
    return d;
  }
  int c_ = -1, u_ = -1;
  sockaddr_in relay_{};
};

// Sockets a process holds (listeners and connections), from /proc.
int OpenSockets(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

struct Peers {
  fs::path dir;
  std::uint16_t ss[3] = {0, 0, 0};  // aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305
  std::uint16_t trojan = 0;
  std::uint16_t vlessTls = 0, vlessWs = 0, vmessTcp = 0, vmessWsTls = 0;
  std::vector<std::unique_ptr<Child>> children;
  std::string skip;
};

Peers* g = nullptr;
const char* kCiphers[3] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::unique_ptr<Child> Spawn(const std::string& cmd) {
  auto c = std::make_unique<Child>();
  if (!c->Spawn({"/bin/sh", "-c", "exec " + cmd + " >/dev/null 2>&1"}, false)) return nullptr;
  return c;
}

class Proto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g = new Peers;
    for (const char* p : {"ss-server", "trojan", "v2ray", "openssl", "curl"})
      if (!HaveProgram(p)) g->skip += std::string(p) + " ";
    if (!g->skip.empty()) return;
    char tmpl[] = "/tmp/qorv-proto-XXXXXX";
    g->dir = ::mkdtemp(tmpl);
    const std::string d = g->dir.string();
    // A private CA and a server certificate for "localhost" and 127.0.0.1.
    bool ok = Shell("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                  "-out ca.pem -days 2 -subj /CN=QorvTestCA >/dev/null 2>&1 && "
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                  "-subj /CN=localhost >/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
                  "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                  "-extfile ext >/dev/null 2>&1 && openssl x509 -in srv.pem -outform der -out srv.der 2>/dev/null");
    if (!ok) {
      g->skip = "could not make test certificates";
      return;
    }
    ::setenv("QORVS_CORE_EXTRA_CA_FILE", (d + "/ca.pem").c_str(), 1);
    for (int i = 0; i < 3; ++i) {
      g->ss[i] = FreePort();
      g->children.push_back(Spawn("ss-server -s 127.0.0.1 -p " + P(g->ss[i]) + " -k ss-secret-" + std::to_string(i) +
                                  " -m " + kCiphers[i] + " -u -t 5"));
    }
    g->trojan = FreePort();
    std::ofstream(g->dir / "trojan.json")
        << R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" << g->trojan
        << R"(,"remote_addr":"127.0.0.1","remote_port":9,"password":["trojan-secret"],"log_level":2,)"
        << R"("ssl":{"cert":")" << d << R"(/srv.pem","key":")" << d << R"(/srv.key"}})";
    g->children.push_back(Spawn("trojan -c " + d + "/trojan.json"));
    g->vlessTls = FreePort(), g->vlessWs = FreePort(), g->vmessTcp = FreePort(), g->vmessWsTls = FreePort();
    std::string tls = R"("tlsSettings":{"certificates":[{"certificateFile":")" + d + R"(/srv.pem","keyFile":")" + d +
                      R"(/srv.key"}]})";
    std::string vless = R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kUuid) + R"("}],"decryption":"none"})";
    std::string vmess = R"("protocol":"vmess","settings":{"clients":[{"id":")" + std::string(kUuid) + R"(","alterId":0}]})";
    std::ofstream(g->dir / "v2ray.json")
        << R"({"log":{"loglevel":"none"},"inbounds":[)"
        << R"({"listen":"127.0.0.1","port":)" << g->vlessTls << "," << vless
        << R"(,"streamSettings":{"network":"tcp","security":"tls",)" << tls << "}},"
        << R"({"listen":"127.0.0.1","port":)" << g->vlessWs << "," << vless
        << R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/vl"}}},)"
        << R"({"listen":"127.0.0.1","port":)" << g->vmessTcp << "," << vmess
        << R"(,"streamSettings":{"network":"tcp"}},)"
        << R"({"listen":"127.0.0.1","port":)" << g->vmessWsTls << "," << vmess
        << R"(,"streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/vm"},)" << tls << "}}"
        << R"(],"outbounds":[{"protocol":"freedom"}]})";
    g->children.push_back(Spawn("v2ray -config " + d + "/v2ray.json"));
    for (std::uint16_t port : {g->ss[0], g->ss[1], g->ss[2], g->trojan, g->vlessTls, g->vlessWs, g->vmessTcp, g->vmessWsTls})
      if (!WaitPort(port, 5000)) g->skip = "a peer server did not start (port " + P(port) + ")";
  }
  static void TearDownTestSuite() {
    if (!g) return;
    g->children.clear();
    if (!g->dir.empty()) fs::remove_all(g->dir);
    ::unsetenv("QORVS_CORE_EXTRA_CA_FILE");
    delete g;
    g = nullptr;
  }
  void SetUp() override {
    if (!g->skip.empty()) GTEST_SKIP() << "needs " << g->skip;
  }

  // A core with one SOCKS inbound (UDP on) in front of the given outbounds.
  static std::string Config(std::uint16_t socks, const std::string& outbounds, const std::string& logPath = "") {
    std::string log = logPath.empty() ? "" : R"("log":{"loglevel":"warning","error":")" + logPath + R"("},)";
    return "{" + log + R"("inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + P(socks) +
           R"(,"settings":{"udp":true}}],"outbounds":[)" + outbounds + "]}";
  }
  static std::string Ss(int i, const std::string& password = "") {
    return R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
           P(g->ss[i]) + R"(,"method":")" + kCiphers[i] + R"(","password":")" +
           (password.empty() ? "ss-secret-" + std::to_string(i) : password) + R"("}]}})";
  }
  static std::string Trojan(const std::string& password = "trojan-secret", const std::string& tls = "{}",
                            const std::string& extra = "") {
    return R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"localhost","port":)" +
           P(g->trojan) + R"(,"password":")" + password + R"("}]},"streamSettings":{"security":"tls","tlsSettings":)" +
           tls + extra + "}}";
  }
  // A vless or vmess outbound; vmessSecurity is the user's "security".
  static std::string V(const std::string& proto, std::uint16_t port, const std::string& net, const std::string& sec,
                       const std::string& id = kUuid, const std::string& vmessSecurity = "") {
    return VServers(proto, {port}, net, sec, id, vmessSecurity);
  }
  // The same with one "vnext" entry per port, in order.
  static std::string VServers(const std::string& proto, const std::vector<std::uint16_t>& ports, const std::string& net,
                              const std::string& sec, const std::string& id = kUuid,
                              const std::string& vmessSecurity = "") {
    std::string path = proto == "vless" ? "/vl" : "/vm";
    std::string user = R"({"id":")" + id + R"(","encryption":"none")" +
                       (vmessSecurity.empty() ? "" : R"(,"security":")" + vmessSecurity + "\"") + "}";
    std::string vnext;
    for (std::uint16_t port : ports)
      vnext += (vnext.empty() ? "" : ",") + std::string(R"({"address":"localhost","port":)") + P(port) +
               R"(,"users":[)" + user + "]}";
    return R"({"tag":"proxy","protocol":")" + proto + R"(","settings":{"vnext":[)" + vnext +
           R"(]},"streamSettings":{"network":")" + net + R"(","security":")" + sec + R"(","wsSettings":{"path":")" +
           path + R"("}}})";
  }
};

TEST_F(Proto, DownloadsThroughEveryProtocolArriveIntact) {
  const std::string body = Blob(3 << 20);
  const std::string want = Sha256Hex(body);
  BlobOrigin origin(body);
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/file";
  struct Case {
    std::string name, outbound;
  };
  const Case cases[] = {
      {"shadowsocks aes-128-gcm", Ss(0)},
      {"shadowsocks aes-256-gcm", Ss(1)},
      {"shadowsocks chacha20-ietf-poly1305", Ss(2)},
      {"trojan over tls", Trojan()},
      {"trojan with alpn and a pinned certificate", Trojan("trojan-secret",
           R"({"alpn":["http/1.1"],"pinnedPeerCertificateSha256":[")" + Sha256Hex([] {
             std::ifstream f(g->dir / "srv.der", std::ios::binary);
             return std::string(std::istreambuf_iterator<char>(f), {});
           }()) + R"("]})")},
      {"vless over tcp+tls", V("vless", g->vlessTls, "tcp", "tls")},
      {"vless over websocket", V("vless", g->vlessWs, "ws", "none")},
      {"vmess over tcp", V("vmess", g->vmessTcp, "tcp", "none")},
      {"vmess over websocket+tls", V("vmess", g->vmessWsTls, "ws", "tls")},
      {"vmess chacha20-poly1305", V("vmess", g->vmessTcp, "tcp", "none", kUuid, "chacha20-poly1305")},
      {"vmess security none", V("vmess", g->vmessWsTls, "ws", "tls", kUuid, "none")},
      {"vmess security zero", V("vmess", g->vmessWsTls, "ws", "tls", kUuid, "zero")},
      {"vmess security auto", V("vmess", g->vmessTcp, "tcp", "none", kUuid, "auto")},
      // Later "vnext" entries stand in when the earlier ones do not answer.
      {"vless whose first server is down", VServers("vless", {FreePort(), g->vlessTls}, "tcp", "tls")},
      {"trojan whose first server is down",
       R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"localhost","port":)" + P(FreePort()) +
           R"(,"password":"x"},{"address":"localhost","port":)" + P(g->trojan) +
           R"(,"password":"trojan-secret"}]},"streamSettings":{"security":"tls"}})"},
      {"vmess whose first server is down", VServers("vmess", {FreePort(), g->vmessTcp}, "tcp", "none")},
      // The evasion chain: trojan's server connection dialled through a
      // freedom outbound that cuts the ClientHello into small records.
      {"trojan through a fragmenting freedom", Trojan("trojan-secret", "{}", R"(,"sockopt":{"dialerProxy":"frag"})") +
                                                 R"(,{"tag":"frag","protocol":"freedom","settings":{"fragment":{"packets":"tlshello","length":"20-40","interval":"0-1"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, c.outbound))) << core.answer;
    std::string got = Curl({"-x", "socks5h://127.0.0.1:" + P(socks), url});
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(0, 4), "200 ");
    EXPECT_EQ(got.size() - 4, body.size());
    EXPECT_EQ(Sha256Hex(got.substr(4)), want);
    EXPECT_EQ(core.Stop(), 0);
  }
}

TEST_F(Proto, UdpThroughEveryProtocol) {
  UdpEcho echo;
  UdpEcho echo2;
  const std::string cases[] = {
      Ss(0),
      Ss(2),
      Trojan(),
      V("vless", g->vlessTls, "tcp", "tls"),
      V("vless", g->vlessWs, "ws", "none"),
      V("vmess", g->vmessTcp, "tcp", "none"),
      V("vmess", g->vmessWsTls, "ws", "tls"),
      V("vmess", g->vmessTcp, "tcp", "none", kUuid, "none"),
      V("vmess", g->vmessWsTls, "ws", "tls", kUuid, "zero"),
  };
  for (const auto& outbound : cases) {
    SCOPED_TRACE(outbound);
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, outbound))) << core.answer;
    // Two destinations and several datagrams each: one association carries
    // them all and every answer names the peer that sent it.
    UdpAssociation a(socks);
    for (int round = 0; round < 2; ++round) {
      std::string payload = "datagram " + std::to_string(round) + " " + Blob(1000 + round * 300);
      std::string got = a.RoundTrip(echo.Port(), payload);
      EXPECT_TRUE(got == payload) << "round " << round << ": " << got.size() << " bytes back";
      got = a.RoundTrip(echo2.Port(), "second " + payload);
      EXPECT_TRUE(got == "second " + payload) << "round " << round << ", second peer: " << got.size() << " bytes back";
    }
    // A burst sent before any answer is read: the answers come back as
    // separate datagrams, none merged with or cut from another.
    constexpr int kBurst = 20;
    std::multiset<std::string> sent, back;
    for (int i = 0; i < kBurst; ++i) {
      std::string payload = "burst " + std::to_string(i) + " " + Blob(200 + 37 * static_cast<std::size_t>(i), static_cast<std::uint64_t>(i));
      sent.insert(payload);
      a.Send(echo.Port(), payload);
    }
    for (int i = 0; i < kBurst; ++i) {
      std::string got = a.Receive();
      if (got.empty()) break;
      back.insert(got);
    }
    EXPECT_TRUE(back == sent) << back.size() << " of " << kBurst << " burst datagrams came back intact";
    EXPECT_EQ(core.Stop(), 0);
  }
}

// With its first server down, a shadowsocks outbound's connections go to
// the second, and its datagrams follow them there.
TEST_F(Proto, ShadowsocksDatagramsFollowTheServerThatAnswers) {
  const std::string body = Blob(100000);
  BlobOrigin origin(body);
  UdpEcho echo;
  std::string outbound =
      R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
      P(FreePort()) + R"(,"method":"aes-128-gcm","password":"wrong-server"},{"address":"127.0.0.1","port":)" +
      P(g->ss[2]) + R"(,"method":")" + kCiphers[2] + R"(","password":"ss-secret-2"}]}})";
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, outbound))) << core.answer;
  std::string got = Curl({"-x", "socks5h://127.0.0.1:" + P(socks), "http://127.0.0.1:" + P(origin.Port()) + "/file"});
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(0, 4), "200 ");
  UdpAssociation a(socks);
  std::string payload = "datagram " + Blob(500);
  EXPECT_TRUE(a.RoundTrip(echo.Port(), payload) == payload);
  EXPECT_EQ(core.Stop(), 0);
}

// A proxy's dial reaches only its own server, which says nothing of the
// destination, so the SOCKS inbound confirms the tunnel before that
// connection is made and the client's request travels meanwhile; a server
// that is down then shows as the tunnel closing. A direct dial still answers
// with the destination's own outcome.
TEST_F(Proto, ProxyTunnelsAreConfirmedWithoutWaitingForTheServer) {
  const std::uint16_t dead = FreePort();
  struct Case {
    std::string name, outbound;
    char reply;
  };
  const Case cases[] = {
      {"shadowsocks to a server that is down",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" + P(dead) +
           R"(,"method":"aes-128-gcm","password":"x"}]}})",
       0},
      {"direct to a closed port", R"({"protocol":"freedom"})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, c.outbound))) << core.answer;
    int fd = Connect(socks);
    ASSERT_GE(fd, 0);
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(dead >> 8));
    request.push_back(static_cast<char>(dead & 0xff));
    ASSERT_TRUE(SendAll(fd, std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(RecvSome(fd, 2).size(), 2u);
    ASSERT_TRUE(SendAll(fd, request));
    std::string reply = RecvSome(fd, 10);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], c.reply);
    if (c.reply == 0) {
      SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(RecvSome(fd), "") << "the tunnel to a dead server must close";
    }
    close(fd);
    EXPECT_EQ(core.Stop(), 0);
  }
}

// An association that has talked to more destinations than it keeps streams
// for still reaches new ones: the quietest stream makes room, and a
// destination whose stream was given up gets a new one.
TEST_F(Proto, UdpReachesMoreDestinationsThanItKeepsStreams) {
  constexpr int kDestinations = 70;
  std::vector<std::unique_ptr<UdpEcho>> echoes;
  for (int i = 0; i < kDestinations; ++i) echoes.push_back(std::make_unique<UdpEcho>());
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, V("vless", g->vlessTls, "tcp", "tls")))) << core.answer;
  UdpAssociation a(socks);
  std::vector<int> unanswered;
  for (int i = 0; i < kDestinations; ++i) {
    std::string payload = "to " + std::to_string(i);
    if (a.RoundTrip(echoes[static_cast<std::size_t>(i)]->Port(), payload) != payload) unanswered.push_back(i);
  }
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " destinations unanswered, the first " << unanswered[0];
  EXPECT_EQ(a.RoundTrip(echoes[0]->Port(), "again"), "again");
  EXPECT_EQ(core.Stop(), 0);
}

// Stopping the core while datagrams flow in both directions through every
// kind of UDP carrier: the core ends cleanly (exit 0, no abort), whether the
// association is still open or its control connection just went away.
TEST_F(Proto, StoppingTheCoreWhileUdpFlowsEndsCleanly) {
  UdpEcho echo;
  const std::string cases[] = {Ss(1), Trojan(), V("vless", g->vlessTls, "tcp", "tls"),
                               V("vmess", g->vmessWsTls, "ws", "tls")};
  for (const auto& outbound : cases) {
    for (bool dropControl : {false, true}) {
      SCOPED_TRACE(outbound + (dropControl ? " (control closed first)" : ""));
      std::uint16_t socks = FreePort();
      Core core;
      ASSERT_TRUE(core.Start(Config(socks, outbound))) << core.answer;
      auto a = std::make_unique<UdpAssociation>(socks);
      ASSERT_EQ(a->RoundTrip(echo.Port(), "warm-up"), "warm-up");
      std::atomic<bool> stop{false};
      const std::string datagram = Blob(1200);
      std::thread flood([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 20; ++i) a->Send(echo.Port(), datagram);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (dropControl) a->CloseControl();
      EXPECT_EQ(core.Stop(), 0);
      stop = true;
      flood.join();
    }
  }
}

// Wrong secrets and certificates that do not verify end the connection:
// nothing from the origin ever reaches the client.
TEST_F(Proto, WrongSecretsAndUntrustedServersAreRefused) {
  BlobOrigin origin("secret body");
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/";
  struct Case {
    std::string name, outbound;
  };
  const Case cases[] = {
      {"shadowsocks wrong password", Ss(1, "not-the-password")},
      {"trojan wrong password", Trojan("not-the-password")},
      {"vless unknown id", V("vless", g->vlessTls, "tcp", "tls", kOtherUuid)},
      {"vmess unknown id", V("vmess", g->vmessTcp, "tcp", "none", kOtherUuid)},
      {"certificate for another name", Trojan("trojan-secret", R"({"serverName":"example.com"})")},
      {"pinned digest does not match",
       Trojan("trojan-secret", R"({"pinnedPeerCertificateSha256":[")" + std::string(64, 'a') + R"("]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, c.outbound))) << core.answer;
    std::string got = Curl({"--max-time", "3", "-x", "socks5h://127.0.0.1:" + P(socks), url});
    EXPECT_EQ(got.find("secret body"), std::string::npos) << got;
    EXPECT_NE(got.substr(0, 3), "200");
    EXPECT_EQ(core.Stop(), 0);
  }
}

TEST_F(Proto, UntrustedCaFailsUnlessInsecureIsAskedForAndThatIsLogged) {
  BlobOrigin origin("hello");
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/";
  const std::string ca = std::getenv("QORVS_CORE_EXTRA_CA_FILE");
  ::unsetenv("QORVS_CORE_EXTRA_CA_FILE");
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "allowInsecure" : "verified");
    std::uint16_t socks = FreePort();
    fs::path log = g->dir / (insecure ? "insecure.log" : "verified.log");
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, Trojan("trojan-secret", insecure ? R"({"allowInsecure":true})" : "{}"),
                                  log.string())))
        << core.answer;
    std::string got = Curl({"-x", "socks5h://127.0.0.1:" + P(socks), url});
    EXPECT_EQ(got == "200 hello", insecure) << got;
    EXPECT_EQ(core.Stop(), 0);
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text.find("allowInsecure") != std::string::npos, insecure) << text;
    EXPECT_EQ(text.find("trojan-secret"), std::string::npos) << "a secret reached the log";
  }
  ::setenv("QORVS_CORE_EXTRA_CA_FILE", ca.c_str(), 1);
}

// A proxy server that dies in the middle of a download: the client's
// connection ends promptly and the core lets go of every socket.
TEST_F(Proto, ServerDyingMidStreamEndsTheClientConnection) {
  BlobOrigin origin(Blob(64 << 20));
  std::uint16_t port = FreePort();
  auto server = Spawn("ss-server -s 127.0.0.1 -p " + P(port) + " -k mid -m aes-256-gcm");
  ASSERT_TRUE(WaitPort(port, 5000));
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                                           P(port) + R"(,"method":"aes-256-gcm","password":"mid"}]}})")))
      << core.answer;
  int idle = OpenSockets(core.child.Pid());
  int c = Connect(socks, 3000);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(SocksConnect(c, "127.0.0.1", origin.Port()));
  ASSERT_TRUE(SendAll(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = RecvSome(c, 4096);
  ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u);
  server.reset();  // SIGKILL mid-stream
  // Drain until the core ends the connection; a receive time-out (the
  // core holding it open) is not an end. Bounded by count and time-out.
  std::size_t total = first.size();
  bool ended = false;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 100000 && !ended; ++i) {
    ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    ended = n == 0 || errno == ECONNRESET;
    if (!ended) break;
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(total, std::size_t{64 << 20}) << "the download cannot have completed";
  ::close(c);
  int fds = -1;
  for (int i = 0; i < 50; ++i) {
    fds = OpenSockets(core.child.Pid());
    if (fds <= idle) break;
    ::usleep(100 * 1000);
  }
  EXPECT_LE(fds, idle);
  EXPECT_EQ(core.Stop(), 0);
}

TEST_F(Proto, UnsupportedSettingsFailTheBuildNamingThem) {
  struct Case {
    std::string outbound, named;
  };
  const std::string vnext = R"("settings":{"vnext":[{"address":"h","port":1,"users":[{"id":")" + std::string(kUuid) + R"("}]}]})";
  const Case cases[] = {
      {R"({"protocol":"vless",)" + vnext + R"(,"streamSettings":{"security":"reality"}})", "\"reality\""},
      {R"({"protocol":"vless",)" + vnext + R"(,"streamSettings":{"network":"xhttp"}})", "\"xhttp\""},
      {R"({"protocol":"vmess",)" + vnext + R"(,"streamSettings":{"network":"grpc","security":"tls"}})", "\"grpc\""},
      {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"none"}})", "tls"},
      {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"down":"fast"}}})", "hysteriaSettings.down"},
      {R"({"protocol":"vless",)" + vnext + R"(,"streamSettings":{"network":"hysteria","security":"tls"}})", "only for hysteria"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":")" + std::string(kUuid) +
           R"(","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"security":"tls"}})", "\"xtls-rprx-vision\""},
      {R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,"method":"rc4-md5","password":"p"}]}})", "\"rc4-md5\""},
      {R"({"protocol":"trojan","settings":{"servers":[{"address":"h","port":1,"password":"p"}]}})", "tls"},
      {R"({"protocol":"freedom","streamSettings":{"security":"tls"}})", "freedom"},
      {R"({"protocol":"vmess",)" + vnext + R"(,"streamSettings":{"tcpSettings":{"header":{"type":"http"}}}})", "\"http\""},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"not-a-uuid"}]}]}})", "id"},
      {R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":")" + std::string(kUuid) +
           R"(","security":"aes-128-cfb"}]}]}})", "\"aes-128-cfb\""},
      // A fallback entry is checked as strictly as the first one.
      {R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":")" + std::string(kUuid) +
           R"("}]},{"address":"h2","port":2,"users":[{"id":"x","security":"none"}]}]}})", "vnext[1].users[0].id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    Child child;
    ASSERT_TRUE(child.Spawn({CoreExe(), "--qorvs-core"}, true));
    ASSERT_TRUE(child.Write(R"({"outbounds":[)" + c.outbound + "]}\n"));
    child.CloseInput();
    std::string line = child.ReadLine();
    EXPECT_EQ(line.rfind("error build core: outbounds[0]", 0), 0u) << line;
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    EXPECT_EQ(line.find("\"p\""), std::string::npos) << "the password must not be quoted";
    EXPECT_EQ(child.Wait(), 1);
  }
}

// Hysteria 2 against our own server (tools/hysteria_server), written from
// the protocol's description, and against Debian's ngtcp2 example server
// for what any HTTP/3 server does with a client that is not its own.
struct HyPeers {
  fs::path dir;
  std::uint16_t port = 0, noUdpPort = 0, plainH3 = 0;
  std::vector<std::unique_ptr<Child>> children;
  std::string skip;
  std::string pin;  // hex SHA-256 of the server certificate
};
HyPeers* hy = nullptr;

class Hy2 : public ::testing::Test {
 protected:
  static std::string Server() {
    const char* b = std::getenv("QORV_BUILD_DIR");
    return std::string(b ? b : ".") + "/tools/qorvs-hysteria-server";
  }
  static std::unique_ptr<Child> StartServer(std::uint16_t port, const std::string& extra = "") {
    auto c = std::make_unique<Child>();
    std::vector<std::string> argv = {Server(), "--listen", "127.0.0.1:" + P(port), "--cert",
                                     (hy->dir / "srv.pem").string(), "--key", (hy->dir / "srv.key").string(),
                                     "--auth", "hy-secret"};
    if (!extra.empty()) argv.push_back(extra);
    if (!c->Spawn(argv, true) || c->ReadLine(5000) != "ready") return nullptr;
    return c;
  }
  static void SetUpTestSuite() {
    hy = new HyPeers;
    if (!HaveProgram(Server())) hy->skip = "qorvs-hysteria-server ";
    for (const char* p : {"openssl", "curl"})
      if (!HaveProgram(p)) hy->skip += std::string(p) + " ";
    if (!hy->skip.empty()) return;
    char tmpl[] = "/tmp/qorv-hy2-XXXXXX";
    hy->dir = ::mkdtemp(tmpl);
    const std::string d = hy->dir.string();
    // A self-signed certificate for "localhost": trusted through the extra
    // CA file, or accepted by its pinned digest alone.
    if (!Shell("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key "
               "-out srv.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
               ">/dev/null 2>&1 && openssl x509 -in srv.pem -outform der -out srv.der 2>/dev/null")) {
      hy->skip = "could not make a test certificate";
      return;
    }
    std::ifstream f(hy->dir / "srv.der", std::ios::binary);
    hy->pin = Sha256Hex(std::string(std::istreambuf_iterator<char>(f), {}));
    ::setenv("QORVS_CORE_EXTRA_CA_FILE", (d + "/srv.pem").c_str(), 1);
    hy->port = FreePort();
    hy->noUdpPort = FreePort();
    auto a = StartServer(hy->port);
    auto b = StartServer(hy->noUdpPort, "--no-udp");
    if (!a || !b) {
      hy->skip = "the hysteria test server did not start";
      return;
    }
    hy->children.push_back(std::move(a));
    hy->children.push_back(std::move(b));
    if (HaveProgram("/usr/sbin/gtlsserver")) {
      hy->plainH3 = FreePort();
      hy->children.push_back(Spawn("/usr/sbin/gtlsserver -q -d " + d + " 127.0.0.1 " + P(hy->plainH3) + " " + d +
                                   "/srv.key " + d + "/srv.pem"));
    }
  }
  static void TearDownTestSuite() {
    if (!hy) return;
    hy->children.clear();
    if (!hy->dir.empty()) fs::remove_all(hy->dir);
    ::unsetenv("QORVS_CORE_EXTRA_CA_FILE");
    delete hy;
    hy = nullptr;
  }
  void SetUp() override {
    if (!hy->skip.empty()) GTEST_SKIP() << "needs " << hy->skip;
  }
  static std::string Config(std::uint16_t socks, const std::string& outbound, const std::string& logPath = "") {
    std::string log = logPath.empty() ? "" : R"("log":{"loglevel":"info","error":")" + logPath + R"("},)";
    return "{" + log + R"("inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + P(socks) +
           R"(,"settings":{"udp":true}}],"outbounds":[)" + outbound + "]}";
  }
  // The shape the configuration builder gives a hysteria outbound.
  static std::string Outbound(std::uint16_t port, const std::string& auth = "hy-secret",
                              const std::string& tls = R"({"serverName":"localhost"})",
                              const std::string& address = "localhost", const std::string& extra = "") {
    return R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":")" + address +
           R"(","port":)" + P(port) + R"(},"streamSettings":{"network":"hysteria","security":"tls",)" +
           R"("hysteriaSettings":{"version":2,"auth":")" + auth + R"(","down":"200 mbps"},"tlsSettings":)" + tls +
           "}" + extra + "}";
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(Hy2, DownloadsArriveIntactSeveralAtOnce) {
  const std::string body = Blob(3 << 20);
  const std::string want = Sha256Hex(body);
  BlobOrigin origin(body);
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/file";
  struct Case {
    std::string name, outbound;
  };
  const Case cases[] = {
      {"verified by the trusted certificate", Outbound(hy->port)},
      {"server given by address, name from tlsSettings",
       Outbound(hy->port, "hy-secret", R"({"serverName":"localhost"})", "127.0.0.1")},
      {"pinned certificate, chain not trusted",
       Outbound(hy->port, "hy-secret", R"({"allowInsecure":true,"pinnedPeerCertificateSha256":[")" + hy->pin + R"("]})")},
      {"fallback entry after a server that is down",
       R"({"tag":"proxy","protocol":"hysteria","settings":{"servers":[{"address":"127.0.0.1","port":)" + P(FreePort()) +
           R"(},{"address":"localhost","port":)" + P(hy->port) +
           R"(}]},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"auth":"hy-secret"},)" +
           R"("tlsSettings":{"serverName":"localhost"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, c.outbound))) << core.answer;
    // Several downloads at once, as streams side by side.
    std::vector<std::string> got(3);
    std::vector<std::thread> ts;
    for (auto& g : got) ts.emplace_back([&] { g = Curl({"--max-time", "60", "-x", "socks5h://127.0.0.1:" + P(socks), url}); });
    for (auto& t : ts) t.join();
    for (const auto& g : got) {
      ASSERT_GE(g.size(), 4u);
      EXPECT_EQ(g.substr(0, 4), "200 ");
      EXPECT_EQ(g.size() - 4, body.size());
      EXPECT_EQ(Sha256Hex(g.substr(4)), want);
    }
    EXPECT_EQ(core.Stop(), 0);
  }
}

TEST_F(Hy2, UploadReachesTheOriginWhole) {
  // curl posts 2 MB to an origin that answers with the digest of what it read.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string body = Blob(2 << 20, 5);
  std::thread origin([&] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{20, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    for (int i = 0; i < 100000 && (need == std::string::npos || in.size() < need); ++i) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) need = end + 4 + body.size();
    }
    std::string digest = need != std::string::npos && in.size() >= need ? Sha256Hex(in.substr(need - body.size(), body.size())) : "short";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(digest.size()) + "\r\nConnection: close\r\n\r\n" + digest;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  fs::path file = hy->dir / "upload.bin";
  std::ofstream(file, std::ios::binary) << body;
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, Outbound(hy->port)))) << core.answer;
  std::string got = Curl({"--max-time", "60", "-x", "socks5h://127.0.0.1:" + P(socks), "-H", "Expect:", "--data-binary",
                          "@" + file.string(), "http://127.0.0.1:" + P(ntohs(a.sin_port)) + "/up"});
  origin.join();
  ::close(fd);
  EXPECT_EQ(got, "200 " + Sha256Hex(body));
  EXPECT_EQ(core.Stop(), 0);
}

TEST_F(Hy2, UdpTravelsInDatagramsAndLargeOnesInFragments) {
  UdpEcho echo, echo2;
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, Outbound(hy->port)))) << core.answer;
  UdpAssociation a(socks);
  // One QUIC datagram holds about 1100 bytes; the echo answers up to 2048.
  for (std::size_t size : {10u, 1000u, 1400u, 2000u}) {
    std::string payload = "datagram " + Blob(size, size);
    EXPECT_TRUE(a.RoundTrip(echo.Port(), payload) == payload) << size << " bytes";
    EXPECT_TRUE(a.RoundTrip(echo2.Port(), "second " + payload) == "second " + payload) << size << " bytes, second peer";
  }
  constexpr int kBurst = 20;
  std::multiset<std::string> sent, back;
  for (int i = 0; i < kBurst; ++i) {
    std::string payload = "burst " + std::to_string(i) + " " + Blob(200 + 37 * static_cast<std::size_t>(i), static_cast<std::uint64_t>(i));
    sent.insert(payload);
    a.Send(echo.Port(), payload);
  }
  for (int i = 0; i < kBurst; ++i) {
    std::string got = a.Receive();
    if (got.empty()) break;
    back.insert(got);
  }
  EXPECT_TRUE(back == sent) << back.size() << " of " << kBurst << " burst datagrams came back intact";
  EXPECT_EQ(core.Stop(), 0);
}

TEST_F(Hy2, ServerWithoutUdpGetsNoDatagramsButStillCarriesTcp) {
  UdpEcho echo;
  BlobOrigin origin("tcp still works");
  std::uint16_t socks = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(Config(socks, Outbound(hy->noUdpPort)))) << core.answer;
  UdpAssociation a(socks);
  EXPECT_EQ(a.RoundTrip(echo.Port(), "anyone?"), "");
  EXPECT_EQ(Curl({"--max-time", "10", "-x", "socks5h://127.0.0.1:" + P(socks), "http://127.0.0.1:" + P(origin.Port()) + "/"}),
            "200 tcp still works");
  EXPECT_EQ(core.Stop(), 0);
}

// The core stops cleanly (exit 0, nothing left to the sanitizer) while
// downloads and datagrams are in flight on its QUIC connection.
TEST_F(Hy2, StoppingTheCoreMidTransferEndsCleanly) {
  UdpEcho echo;
  for (bool dropControl : {false, true}) {
    SCOPED_TRACE(dropControl ? "association closed first" : "association open");
    // One origin each: the server goes on feeding the last one for a while.
    BlobOrigin origin(Blob(64 << 20));
    std::uint16_t socks = FreePort();
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, Outbound(hy->port)))) << core.answer;
    auto a = std::make_unique<UdpAssociation>(socks);
    ASSERT_EQ(a->RoundTrip(echo.Port(), "warm-up"), "warm-up");
    int c = Connect(socks, 3000);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(SocksConnect(c, "127.0.0.1", origin.Port()));
    ASSERT_TRUE(SendAll(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(RecvSome(c, 4096).rfind("HTTP/1.1 200", 0), 0u);
    const std::string datagram = Blob(1200);
    for (int i = 0; i < 200; ++i) a->Send(echo.Port(), datagram);
    if (dropControl) a->CloseControl();
    EXPECT_EQ(core.Stop(), 0);
    ::close(c);
  }
}

// Refusals end the connection with a reason in the log that says which,
// and never the password.
TEST_F(Hy2, WrongPasswordsCertificatesAndPlainHttp3ServersAreRefused) {
  BlobOrigin origin("secret body");
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/";
  struct Case {
    std::string name, outbound, logged;
  };
  std::vector<Case> cases = {
      {"wrong password", Outbound(hy->port, "not-the-password"), "refused the authentication (HTTP status 404)"},
      {"certificate for another name", Outbound(hy->port, "hy-secret", R"({"serverName":"example.com"})"),
       "certificate rejected"},
      {"pinned digest does not match",
       Outbound(hy->port, "hy-secret", R"({"serverName":"localhost","pinnedPeerCertificateSha256":[")" +
                                           std::string(64, 'a') + R"("]})"),
       "matches no pinned digest"},
  };
  if (hy->plainH3)
    cases.push_back({"an HTTP/3 server that is not a hysteria server", Outbound(hy->plainH3),
                     "refused the authentication (HTTP status"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t socks = FreePort();
    fs::path log = hy->dir / "refused.log";
    fs::remove(log);
    Core core;
    ASSERT_TRUE(core.Start(Config(socks, c.outbound, log.string()))) << core.answer;
    std::string got = Curl({"--max-time", "5", "-x", "socks5h://127.0.0.1:" + P(socks), url});
    EXPECT_EQ(got.find("secret body"), std::string::npos) << got;
    EXPECT_EQ(core.Stop(), 0);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(text.find("hy-secret"), std::string::npos) << "the password reached the log";
  }
}

}  // namespace
}  // namespace qorv::core::testing
