// Black-box tests of the core child: the real qorvs-core process, real clients
// (curl, raw sockets) and real peers (microsocks, tinyproxy) on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

std::string P(std::uint16_t port) { return std::to_string(port); }

TEST(CoreChild, PipeProtocolAnswersAndExitCodes) {
  std::uint16_t busy = 0;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  busy = ntohs(a.sin_port);
  const std::string free = P(FreePort());

  struct Case {
    const char* name;
    std::string input;  // written, then input closed
    std::string answerPrefix;
    int exitCode;
  };
  const Case cases[] = {
      {"nothing at all", "", "error no config", 2},
      {"empty line", "\n", "error load config: ", 1},
      {"not json", "{nope\n", "error load config: ", 1},
      {"wrong type names the member", R"({"inbounds":[{"protocol":"http","port":"x"}],"outbounds":[{"protocol":"freedom"}]})" "\n",
       "error load config: inbounds[0].port: expected a port number", 1},
      {"unknown outbound tag", R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"type":"field","port":"80","outboundTag":"nope"}]}})" "\n",
       "error build core: routing.rules[0]: outboundTag \"nope\" names no outbound", 1},
      {"unsupported protocol", R"({"outbounds":[{"protocol":"warp"}]})" "\n", "error build core: outbounds[0]", 1},
      {"dialer loop", R"({"outbounds":[{"tag":"a","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"b"}}},{"tag":"b","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"a"}}}]})" "\n",
       "error build core: outbounds[0]: dialerProxy chain loops", 1},
      {"port in use", R"({"inbounds":[{"protocol":"http","listen":"127.0.0.1","port":)" + P(busy) +
                          R"(}],"outbounds":[{"protocol":"freedom"}]})" "\n",
       "error start core: listen 127.0.0.1:" + P(busy), 1},
      {"line without a line feed, then end of input", R"({"inbounds":[{"protocol":"socks","port":)" + free +
                                                           R"(,"unknownMember":[1,2]}],"outbounds":[{"protocol":"freedom"}],"extra":{}})",
       "ok", 0},
      {"geo file missing", R"({"outbounds":[{"protocol":"freedom"}],"env":{"QORVS_ASSET_DIR":"/nonexistent"},"routing":{"rules":[{"domain":["geosite:cn"],"outboundTag":"x"}]}})" "\n",
       "error build core: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child;
    ASSERT_TRUE(child.Spawn({CoreExe(), "--qorvs-core"}, true));
    ASSERT_TRUE(child.Write(c.input));
    child.CloseInput();
    std::string line = child.ReadLine();
    EXPECT_EQ(line.rfind(c.answerPrefix, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(child.Wait(), c.exitCode);
  }
  ::close(holder);
}

TEST(CoreChild, RunsUntilInputCloses) {
  std::uint16_t port = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + P(port) +
                         R"(}],"outbounds":[{"protocol":"freedom"}]})"))
      << core.answer;
  EXPECT_TRUE(WaitPort(port));
  // While it runs it answers counter requests and nothing else: unknown and
  // overlong lines are skipped, and none of them is taken for the stop.
  ASSERT_TRUE(core.child.Write("hello\n" + std::string(100000, 'y') + "\nstats please\n\nstats\n"));
  EXPECT_EQ(core.child.ReadLine(), "stats 0 0");
  ASSERT_TRUE(core.child.Write("stats\r\n"));
  EXPECT_EQ(core.child.ReadLine(), "stats 0 0");
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_LT(Connect(port, 200), 0) << "listener must be gone after stop";
  // Without the flag the executable is the window program; its start is the
  // shell's tests' concern.
}

TEST(CoreChild, HostileConfigsAreRejectedWithoutCrash) {
  std::string deep(100000, '[');
  std::string huge = R"({"outbounds":[{"protocol":"freedom"}],"junk":")" + std::string(3 << 20, 'x') + R"("})";
  std::string manyWrong = R"({"outbounds":"freedom"})";
  for (const auto& [cfg, prefix] : {std::pair{deep, std::string("error load config: ")},
                                    std::pair{manyWrong, std::string("error load config: outbounds: expected a list")},
                                    std::pair{huge, std::string("ok")}}) {
    Child child;
    ASSERT_TRUE(child.Spawn({CoreExe(), "--qorvs-core"}, true));
    ASSERT_TRUE(child.Write(cfg + "\n"));
    EXPECT_EQ(child.ReadLine().rfind(prefix, 0), 0u);
    child.CloseInput();
    EXPECT_EQ(child.Wait(), prefix == "ok" ? 0 : 1);
  }
}

class CoreTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  }
};

TEST_F(CoreTraffic, HttpInboundCredentials) {
  Origin origin("origin");
  std::uint16_t port = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(R"({"inbounds":[{"tag":"in","protocol":"http","listen":"127.0.0.1","port":)" + P(port) +
                         R"(,"settings":{"accounts":[{"user":"probe","pass":"s3cret"}]}}],"outbounds":[{"protocol":"freedom"}]})"))
      << core.answer;
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/x";
  const std::string right = "http://probe:s3cret@127.0.0.1:" + P(port);
  const std::string wrong = "http://probe:s3crex@127.0.0.1:" + P(port);
  const std::string none = "http://127.0.0.1:" + P(port);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-x", right, url}, "200 origin"},
      {{"-p", "-x", right, url}, "200 origin"},  // CONNECT
      {{"-x", wrong, url}, "407 "},
      {{"-x", none, url}, "407 "},
      {{"-p", "-x", wrong, url}, "000 "},  // curl reports no final status after a refused CONNECT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    EXPECT_EQ(Curl(c.args), c.want);
  }
  // A refused CONNECT is a 407 on the wire.
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(RecvSome(fd).rfind("HTTP/1.1 407", 0), 0u);
  ::close(fd);
  EXPECT_EQ(core.Stop(), 0);
}

// SOCKS5 with user/password, through curl and through a client that writes
// greeting, credentials, request and its HTTP request in a single piece
// without waiting for any reply: nothing it sent early may be lost.
TEST_F(CoreTraffic, SocksInboundCredentialsAndEarlyData) {
  Origin origin("origin");
  std::uint16_t port = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":)" + P(port) +
                         R"(,"settings":{"auth":"password","accounts":[{"user":"probe","pass":"s3cret"}]}}],"outbounds":[{"protocol":"freedom"}]})"))
      << core.answer;
  const std::string url = "http://127.0.0.1:" + P(origin.Port()) + "/x";
  EXPECT_EQ(Curl({"-x", "socks5h://probe:s3cret@127.0.0.1:" + P(port), url}), "200 origin");
  EXPECT_EQ(Curl({"-x", "socks5h://probe:s3crex@127.0.0.1:" + P(port), url}), "000 ");
  EXPECT_EQ(Curl({"-x", "socks5h://127.0.0.1:" + P(port), url}), "000 ");

  // The early request goes to a listener that records what reaches it.
  struct Case {
    const char* name;
    std::string pass;
    bool ok;
  };
  const Case cases[] = {{"right password", "s3cret", true}, {"wrong password", "s3crex", false}};
  const std::string request = "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder target;
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    std::string all("\x05\x01\x02\x01\x05probe", 10);
    all += static_cast<char>(c.pass.size()) + c.pass;
    all += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    all += static_cast<char>(target.Port() >> 8);
    all += static_cast<char>(target.Port() & 0xff);
    all += request;
    ASSERT_TRUE(SendAll(fd, all));
    std::string got;
    for (int i = 0; i < 20 && got.size() < 14; ++i) {
      std::string more = RecvSome(fd);
      if (more.empty()) break;
      got += more;
    }
    if (c.ok) {
      EXPECT_EQ(got.substr(0, 6), std::string("\x05\x02\x01\x00\x05\x00", 6));
      EXPECT_EQ(got.size(), 14u);
      EXPECT_EQ(target.Wait(request.size()), request);
    } else {
      EXPECT_EQ(got, std::string("\x05\x02\x01\x01", 4));  // and then closed
      EXPECT_EQ(target.Wait(1, 300), "");
    }
    ::close(fd);
  }
  EXPECT_EQ(core.Stop(), 0);
}

// Each outbound is a freedom that redirects to its own origin, so the body
// tells which outbound a request took.
TEST_F(CoreTraffic, FieldRoutingPicksTheFirstMatchingRule) {
  Origin a("A"), b("B"), c("C"), d("D");
  std::uint16_t in1 = FreePort(), in2 = FreePort();
  std::string cfg = R"({"inbounds":[
      {"tag":"in1","protocol":"socks","listen":"127.0.0.1","port":)" + P(in1) + R"(},
      {"tag":"in2","protocol":"http","listen":"127.0.0.1","port":)" + P(in2) + R"(}],
    "outbounds":[
      {"tag":"a","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + P(a.Port()) + R"("}},
      {"tag":"b","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + P(b.Port()) + R"("}},
      {"tag":"c","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + P(c.Port()) + R"("}},
      {"tag":"d","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + P(d.Port()) + R"("}},
      {"tag":"block","protocol":"blackhole","settings":{"response":{"type":"http"}}}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"type":"field","inboundTag":["in2"],"outboundTag":"d"},
      {"type":"field","domain":["full:exact.test","domain:suffix.test"],"outboundTag":"b"},
      {"type":"field","domain":["keyword:kw","regexp:^re[0-9]+\\.test$"],"outboundTag":"c"},
      {"type":"field","domain":["blocked.test"],"outboundTag":"block"},
      {"type":"field","ip":["127.0.0.2/32","10.0.0.0/8"],"outboundTag":"b"},
      {"type":"field","port":"7000-7010,9999","network":"tcp","outboundTag":"c"},
      {"type":"field","port":"8888","network":"udp","outboundTag":"b"}]}})";
  for (auto& ch : cfg)
    if (ch == '\n') ch = ' ';
  Core core;
  ASSERT_TRUE(core.Start(cfg)) << core.answer;
  const std::string socks = "socks5h://127.0.0.1:" + P(in1);
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://exact.test/", "200 B"},          {"http://a.exact.test/", "200 A"},
      {"http://suffix.test/", "200 B"},         {"http://deep.sub.suffix.test/", "200 B"},
      {"http://notsuffix.test/", "200 A"},      {"http://my-kw-site.test/", "200 C"},
      {"http://re42.test/", "200 C"},           {"http://re42.test.evil/", "200 A"},
      {"http://127.0.0.2/", "200 B"},           {"http://10.1.2.3/", "200 B"},
      {"http://127.0.0.3/", "200 A"},           {"http://other.test:7005/", "200 C"},
      {"http://other.test:9999/", "200 C"},     {"http://other.test:8888/", "200 A"},
      {"http://other.test:7011/", "200 A"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    EXPECT_EQ(Curl({"-x", socks, cs.url}), cs.want);
  }
  // The inbound tag rule wins over the domain rules behind it.
  EXPECT_EQ(Curl({"-x", "http://127.0.0.1:" + P(in2), "http://exact.test/"}), "200 D");
  // Blackhole with an HTTP answer: the socks client is refused.
  EXPECT_EQ(Curl({"-x", socks, "http://blocked.test/"}), "000 ");
  EXPECT_EQ(core.Stop(), 0);
}

TEST_F(CoreTraffic, UpstreamProxiesAndDialerChain) {
  if (!HaveProgram("microsocks") || !HaveProgram("tinyproxy")) GTEST_SKIP() << "microsocks or tinyproxy missing";
  // One origin per route; rules pick the outbound by destination port.
  Origin viaSocks("socks-path"), viaHttp("http-path"), chained("chain-path"), badAuth("never");
  std::uint16_t ms = FreePort(), tp = FreePort(), in = FreePort();
  Child microsocks;
  ASSERT_TRUE(microsocks.Spawn({"microsocks", "-i", "127.0.0.1", "-p", P(ms), "-u", "su", "-P", "sp"}, false));
  char dir[] = "/tmp/qorv-core-tp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/tinyproxy.log";
  {
    std::ofstream conf(std::string(dir) + "/tinyproxy.conf");
    conf << "Port " << tp << "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nBasicAuth hu hp\n"
         << "ConnectPort " << ms << "\nConnectPort " << viaHttp.Port() << "\nLogLevel Connect\nLogFile \"" << log << "\"\n";
  }
  Child tinyproxy;
  ASSERT_TRUE(tinyproxy.Spawn({"tinyproxy", "-d", "-c", std::string(dir) + "/tinyproxy.conf"}, false));
  ASSERT_TRUE(WaitPort(ms));
  ASSERT_TRUE(WaitPort(tp));
  auto server = [](std::uint16_t port, const char* user, const char* pass) {
    return R"({"servers":[{"address":"127.0.0.1","port":)" + P(port) + R"(,"users":[{"user":")" + user +
           R"(","pass":")" + pass + R"("}]}]})";
  };
  std::string cfg = R"({"inbounds":[{"tag":"in","protocol":"http","listen":"127.0.0.1","port":)" + P(in) + R"(}],
    "outbounds":[
      {"tag":"direct","protocol":"freedom"},
      {"tag":"viaSocks","protocol":"socks","settings":)" + server(ms, "su", "sp") + R"(},
      {"tag":"viaHttp","protocol":"http","settings":)" + server(tp, "hu", "hp") + R"(},
      {"tag":"chain","protocol":"socks","settings":)" + server(ms, "su", "sp") + R"(,
       "streamSettings":{"sockopt":{"dialerProxy":"viaHttp"}}},
      {"tag":"badAuth","protocol":"socks","settings":)" + server(ms, "su", "wrong") + R"(}],
    "routing":{"rules":[
      {"type":"field","port":)" + P(viaSocks.Port()) + R"(,"outboundTag":"viaSocks"},
      {"type":"field","port":)" + P(viaHttp.Port()) + R"(,"outboundTag":"viaHttp"},
      {"type":"field","port":)" + P(chained.Port()) + R"(,"outboundTag":"chain"},
      {"type":"field","port":)" + P(badAuth.Port()) + R"(,"outboundTag":"badAuth"}]}})";
  for (auto& ch : cfg)
    if (ch == '\n') ch = ' ';
  Core core;
  ASSERT_TRUE(core.Start(cfg)) << core.answer;
  const std::string proxy = "http://127.0.0.1:" + P(in);
  auto get = [&](const Origin& o) { return Curl({"-x", proxy, "http://127.0.0.1:" + P(o.Port()) + "/"}); };
  EXPECT_EQ(get(viaSocks), "200 socks-path");
  EXPECT_EQ(get(viaHttp), "200 http-path");
  EXPECT_EQ(get(chained), "200 chain-path");
  EXPECT_EQ(get(badAuth), "502 ");  // the upstream refused our credentials
  EXPECT_EQ(core.Stop(), 0);
  // tinyproxy saw the chain's CONNECT to microsocks and the direct CONNECT to
  // its own origin, nothing else.
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("127.0.0.1:" + P(ms)), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + P(viaHttp.Port())), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1:" + P(viaSocks.Port())), std::string::npos) << text;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A ClientHello-shaped record sent through a fragmenting freedom outbound
// arrives as several records whose payloads join back to the original.
TEST(CoreWire, FragmentSplitsTheFirstTlsRecord) {
  Recorder rec;
  std::uint16_t in = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + P(in) +
                         R"(}],"outbounds":[{"tag":"frag","protocol":"freedom","settings":{"fragment":)"
                         R"({"packets":"tlshello","length":"40-40","interval":"5-5"}}}]})"))
      << core.answer;
  int fd = Connect(in);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SocksConnect(fd, "127.0.0.1", rec.Port()));
  std::string payload;
  payload += '\x01';  // handshake type ClientHello
  for (int i = 0; i < 199; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  std::string record("\x16\x03\x01", 3);
  record.push_back(static_cast<char>(payload.size() >> 8));
  record.push_back(static_cast<char>(payload.size() & 0xff));
  record += payload;
  ASSERT_TRUE(SendAll(fd, record + "after"));
  // 200 bytes in 40-byte pieces: 5 records of 45 bytes, then "after".
  std::string got = rec.Wait(5 * 45 + 5);
  ::close(fd);
  std::size_t off = 0, records = 0;
  std::string joined;
  while (off + 5 <= got.size() && got[off] == '\x16') {
    std::size_t len = static_cast<unsigned char>(got[off + 3]) << 8 | static_cast<unsigned char>(got[off + 4]);
    EXPECT_EQ(got.substr(off + 1, 2), std::string("\x03\x01", 2));
    EXPECT_LE(len, 40u);
    joined += got.substr(off + 5, len);
    off += 5 + len;
    ++records;
  }
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(got.substr(off), "after");
  EXPECT_EQ(core.Stop(), 0);
}

TEST(CoreWire, UseIpResolvesThroughHostsAndAccessLogNamesBothTags) {
  Origin origin("resolved");
  std::uint16_t in = FreePort();
  char dir[] = "/tmp/qorv-core-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string access = std::string(dir) + "/access.log", error = std::string(dir) + "/core.log";
  Core core;
  ASSERT_TRUE(core.Start(R"({"log":{"loglevel":"info","error":")" + error + R"(","access":")" + access +
                         R"("},"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" + P(in) +
                         R"(}],"outbounds":[{"tag":"out","protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}],)"
                         R"("dns":{"hosts":{"only-in-hosts.test":"127.0.0.1","domain:wild.test":["127.0.0.1"]}}})"))
      << core.answer;
  int fd = Connect(in);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SocksConnect(fd, "only-in-hosts.test", origin.Port()));
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string resp;
  for (int i = 0; i < 10 && resp.find("resolved") == std::string::npos; ++i) {
    auto s = RecvSome(fd);
    if (s.empty()) break;
    resp += s;
  }
  EXPECT_NE(resp.find("resolved"), std::string::npos);
  ::close(fd);
  fd = Connect(in);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SocksConnect(fd, "deep.wild.test", origin.Port()));
  ::close(fd);
  EXPECT_EQ(core.Stop(), 0);
  std::ifstream f(access);
  std::string line;
  std::getline(f, line);
  // "YYYY/MM/DD hh:mm:ss.ffffff from 127.0.0.1:p accepted tcp:only-in-hosts.test:port [socks-in -> out]"
  EXPECT_EQ(line.size() > 27 && line[4] == '/' && line[19] == '.', true) << line;
  EXPECT_NE(line.find(" from 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("tcp:only-in-hosts.test:" + P(origin.Port()) + " [socks-in -> out]"), std::string::npos) << line;
  std::ifstream e(error);
  std::getline(e, line);
  EXPECT_NE(line.find(" [Info] core started"), std::string::npos) << line;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Many clients at once: good requests, garbage, truncated heads and
// connections that never speak. The core must survive and hand back every
// descriptor once the handshake limit has passed.
TEST(CoreStress, HostileClientsNeverCrashOrLeakDescriptors) {
  Origin origin("alive");
  std::uint16_t httpIn = FreePort(), socksIn = FreePort();
  Core core;
  ASSERT_TRUE(core.Start(R"({"policy":{"levels":{"0":{"handshake":1}}},"inbounds":[)"
                         R"({"tag":"h","protocol":"http","listen":"127.0.0.1","port":)" + P(httpIn) +
                         R"(,"settings":{"accounts":[{"user":"u","pass":"p"}]}},)"
                         R"({"tag":"s","protocol":"socks","listen":"127.0.0.1","port":)" + P(socksIn) +
                         R"(}],"outbounds":[{"protocol":"freedom"}]})"))
      << core.answer;
  ASSERT_TRUE(WaitPort(httpIn));
  int baseline = core.child.OpenFds();
  ASSERT_GT(baseline, 0);
  const std::string good = "GET http://127.0.0.1:" + P(origin.Port()) + "/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
  const std::vector<std::pair<std::uint16_t, std::string>> kinds = {
      {httpIn, good},
      {httpIn, "GARBAGE\r\n\r\n"},
      {httpIn, "CONNECT 127.0.0.1:" + P(origin.Port()) + " HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"},  // never ends
      {httpIn, ""},                                                                                                // silent
      {httpIn, "GET http://[::1:bad/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {httpIn, std::string(70000, 'A')},  // head too large
      {socksIn, std::string("\x05\x01\x00\x05\x01\x00\x09", 7)},  // bad address type
      {socksIn, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9)},  // SOCKS4
      {socksIn, std::string("\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", 10)},  // empty name
      {socksIn, std::string("\x05", 1)},  // half a greeting
  };
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    const auto& [port, bytes] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    int fd = Connect(port, 2000);
    if (fd < 0) continue;
    if (!bytes.empty()) SendAll(fd, bytes);
    if (i % 3 == 0) ::shutdown(fd, SHUT_WR);  // half-open from the client side
    fds.push_back(fd);
  }
  EXPECT_GT(fds.size(), 150u);
  for (int fd : fds) ::close(fd);
  // Still serving.
  EXPECT_EQ(Curl({"-x", "http://u:p@127.0.0.1:" + P(httpIn), "http://127.0.0.1:" + P(origin.Port()) + "/"}), "200 alive");
  int now = -1;
  for (int i = 0; i < 60; ++i) {
    now = core.child.OpenFds();
    if (now <= baseline) break;
    ::usleep(100000);
  }
  EXPECT_LE(now, baseline);
  EXPECT_EQ(core.Stop(), 0);
}

}  // namespace
}  // namespace qorv::core::testing
