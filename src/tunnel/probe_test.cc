// Data probes, blocked sites, races and the speed test through the probe
// inbound of a real core process, against the probe double on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/testing/double_process.h"
#include "core/test_peers.h"
#include "probe_double/probe_double.h"
#include "tunnel/tunnel.h"

namespace qorv::tunnel {
namespace {

using namespace std::chrono_literals;
using core::testing::Child;
using core::testing::FreePort;
using core::testing::HaveProgram;
using core::testing::WaitPort;

// Without QORV_BUILD_DIR the path is relative, so the test must then run from the build folder.
std::string RealCore() {
  const char* b = std::getenv("QORV_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/core/qorvs-core";
}

// True when something accepts a TCP connection on the loopback port. The race tests use it after a
// race to see that the core's inbounds are gone.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// Each test gets its own HTTPS double and its own running core. A request goes from the client to
// the core's password-protected HTTP inbound on loopback, out through the direct outbound, and on
// to the double, so the whole proxy path is exercised without a remote node.
class ThroughCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder;
    // within one program TearDown removes it before the next test.
    dir = std::filesystem::temp_directory_path() / ("qorv-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ca = (dir / "ca.pem").string();
    server = std::make_unique<probe_double::Server>(0, ca);
    // A fatal failure here skips the test body but not TearDown, which must therefore cope with a
    // core that was never launched.
    ASSERT_TRUE(server->Ok()) << server->Error();
    probe = coreconf::Probe{FreePort(), "probe-user", "Pr0be-Secret"};
    const std::string config =
        R"({"inbounds":[{"tag":"qorvs-probe-in","protocol":"http","listen":"127.0.0.1","port":)" +
        std::to_string(probe.port) + R"(,"settings":{"accounts":[{"user":")" + probe.user + R"(","pass":")" +
        probe.password + R"("}]}}],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
    auto launched = Launch(Token(), RealCore(), config, Limits{10s, 4s}, nullptr);
    ASSERT_TRUE(launched.has_value()) << launched.error().Text();
    core = std::move(*launched);
    // Races start a core of their own from this path. CheckData and SpeedTest are instead given
    // the probe inbound of the core launched above.
    engine.Executable = RealCore();
    engine.ProbeTLS = selection::TlsConfig{ca};
    // Points the blocked-site check at the double, so the backup verdict in CheckData does not
    // depend on outside hosts.
    engine.blockedSites = {server->Base() + "/blocked/40000"};
    engine.limits = Limits{10s, 4s};
  }
  void TearDown() override {
    // Stopped before the double and the folder go away, so the core is no longer running when what
    // it talks to disappears. The pointer is null when SetUp failed early.
    if (core) (void)core->Stop();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<selection::HttpClient> Client(std::chrono::nanoseconds timeout = 5s) {
    return selection::ProxyClient(probe.port, probe.user, probe.password, timeout, selection::TlsConfig{ca});
  }

  std::filesystem::path dir;
  std::string ca;
  std::unique_ptr<probe_double::Server> server;
  coreconf::Probe probe;
  std::unique_ptr<ProcessHandle> core;
  ProcessEngine engine;
};

TEST_F(ThroughCore, DataProbeChecksEchoDigestAndLength) {
  struct Case {
    const char* path;
    std::int64_t size;
    const char* code;
    std::int64_t downloaded;
  };
  // The downloaded column shows how far each probe got. A wrong digest can only be known after the
  // whole body, so all 131072 bytes count; answers refused outright count 0; the short body stops
  // at 65536 of the 131072 requested.
  const Case cases[] = {
      {"/probe/ok", 65536, "verified", 65536},
      {"/probe/ok", 262144, "verified", 262144},
      {"/probe/wrong-digest", 131072, "hash_mismatch", 131072},
      {"/probe/upper-digest", 65536, "hash_mismatch", 65536},
      {"/probe/gzip", 65536, "invalid_response", 0},
      {"/probe/bad-echo", 65536, "invalid_response", 0},
      {"/probe/long", 65536, "invalid_response", 0},
      {"/probe/short", 131072, "incomplete_body", 65536},
      {"/probe/busy", 65536, "rate_limited", 0},
      {"/probe/down", 65536, "origin_unavailable", 0},
      {"/elsewhere", 65536, "http_failed", 0},
  };
  // One client serves all rows, so a row that fails must also leave it usable for the next.
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const selection::Result r = selection::DataProbe(Token(), *client, server->Base() + c.path, c.size);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.downloaded, c.downloaded);
    EXPECT_GT(r.duration.count(), 0);
  }
  // A size the endpoint never serves is refused before anything is sent.
  const int before = server->Count("/probe/");
  EXPECT_EQ(selection::DataProbe(Token(), *client, server->Base() + "/probe/ok", 100000).code, "invalid_request");
  EXPECT_EQ(server->Count("/probe/"), before);
}

TEST_F(ThroughCore, DataProbeFailuresOfTheWay) {
  // Wrong proxy credentials, an untrusted certificate, a dead port, a late
  // answer: each is a failure code, never a verification.
  auto wrongPass = selection::ProxyClient(probe.port, probe.user, "wrong", 5s, selection::TlsConfig{ca});
  // Only the trust differs from the fixture's client: the default TlsConfig does not name the
  // double's CA, so the code has to be tls and not a general transport failure.
  auto noTrust = selection::ProxyClient(probe.port, probe.user, probe.password, 5s, selection::TlsConfig{});
  auto shortLimit = Client(500ms);
  // Nothing listens on this port. The client still reaches the core, and the failure arises behind
  // it.
  const std::string dead = "https://127.0.0.1:" + std::to_string(FreePort()) + "/probe/ok";
  EXPECT_EQ(selection::DataProbe(Token(), *wrongPass, server->Base() + "/probe/ok", 65536).code, "transport_failed");
  EXPECT_EQ(selection::DataProbe(Token(), *noTrust, server->Base() + "/probe/ok", 65536).code, "tls");
  // The temporary shared_ptr lives until the end of the full expression, so the client outlasts
  // the call.
  EXPECT_EQ(selection::DataProbe(Token(), *Client(), dead, 65536).code, "transport_failed");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(selection::DataProbe(Token(), *shortLimit, server->Base() + "/probe/slow", 65536).code, "timeout");
  // The bound leaves slack over the 500 ms limit yet stays under the 5 s default, so it fails if
  // the client's own limit is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(ThroughCore, CancellationEndsARequestPromptly) {
  CancelSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  // The client's limit is 10 s and the cancel comes after about 200 ms, so an end within 900 ms
  // can only come from the token. Cancellation is reported with the same code as a timeout.
  const auto r = selection::DataProbe(source.GetToken(), *Client(10s), server->Base() + "/probe/slow", 65536);
  // Joined before the checks, because destroying a joinable thread would terminate the program.
  canceller.join();
  EXPECT_EQ(r.code, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
}

TEST_F(ThroughCore, BlockedSiteThroughTheTunnel) {
  auto client = Client();
  // The double is asked for 1 MiB but only 65536 bytes are counted: the check stops once it has
  // seen enough. The redirect below must count as a failure and not be followed.
  EXPECT_EQ(selection::BlockedSite(Token(), *client, server->Base() + "/blocked/1048576").downloaded, 65536);
  EXPECT_EQ(selection::BlockedSite(Token(), *client, server->Base() + "/blocked/redirect").code, "http_failed");
}

TEST_F(ThroughCore, CheckDataOfARunningTunnel) {
  const auto ok = engine.CheckData(Token(), probe, {server->Base() + "/probe/ok"}, 5s, 65536, false);
  EXPECT_EQ(ok.code, "verified");
  // The service is busy and busy counts as failure: the blocked site decides.
  const auto backup = engine.CheckData(Token(), probe, {server->Base() + "/probe/busy"}, 5s, 65536, true);
  EXPECT_EQ(backup.code, "verified_backup");
  // The blocked site is just as reachable as in the case before, but a wrong digest is not rescued
  // by it: altered data outweighs the backup.
  const auto vetoed = engine.CheckData(Token(), probe, {server->Base() + "/probe/wrong-digest"}, 5s, 65536, true);
  EXPECT_EQ(vetoed.code, "hash_mismatch");
}

TEST_F(ThroughCore, SpeedTestThroughTheCore) {
  engine.SpeedURL = server->Base() + "/speed";
  std::int64_t last = 0;
  int calls = 0;
  auto r = engine.SpeedTest(Token(), probe, [&](std::int64_t got) {
    // Starting from last = 0, a strict rise also rules out a report of zero bytes.
    EXPECT_GT(got, last);
    EXPECT_LE(got - last, 32768);
    last = got;
    ++calls;
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Bytes, 5'000'000);
  EXPECT_EQ(last, 5'000'000);
  // The division rounds down to 152, while 5,000,000 bytes need at least 153 steps of 32768, so
  // the bound holds however the body is cut into pieces.
  EXPECT_GE(calls, 5'000'000 / 32768);
  EXPECT_GE(r->Elapsed, std::chrono::nanoseconds(1ms));
  // Three ping requests and one download. It is checked before the URL changes below.
  EXPECT_EQ(server->Count("/speed"), 4);
  engine.SpeedURL = server->Base() + "/missing";
  // The 404 already fails the first ping request, so no download is started and the missing
  // callback is not needed.
  auto failed = engine.SpeedTest(Token(), probe, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "speed test http 404");
}

// The service double's own speed-test endpoint, as the program's default
// points at the service host.
TEST_F(ThroughCore, SpeedTestAgainstTheServiceDouble) {
  auto service = api::testing::DoubleProcess::Start();
  ASSERT_TRUE(service) << service.error().Text();
  engine.SpeedURL = (*service)->BaseURL() + "speedtest";
  // This double has its own CA file, so the one set by the fixture must be replaced or TLS would
  // fail.
  engine.ProbeTLS = selection::TlsConfig{(*service)->CaFile()};
  std::int64_t last = 0;
  auto r = engine.SpeedTest(Token(), probe, [&](std::int64_t got) { last = got; });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Bytes, 5'000'000);
  EXPECT_EQ(last, 5'000'000);
  EXPECT_EQ((*service)->CountRequests("speedtest"), 4);
}

// Race: three candidates in one race core. The nodes are socks proxies on
// loopback: one dead port, one that accepts and never answers, one working.
class Staller {
 public:
  // Port 0 lets the kernel choose a free port. No accept is ever called: the kernel completes
  // connections into the listen backlog, so a connect succeeds and then waits for an answer that
  // never comes.
  Staller() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read after getsockname has overwritten the address; before that the port field was still 0.
    port_ = ntohs(a.sin_port);
  }
  ~Staller() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One race candidate as a full JSON config whose only outbound is a SOCKS proxy on the given
// loopback port.
std::string SocksNode(int port) {
  return R"({"outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(}]}}]})";
}

TEST_F(ThroughCore, RaceFindsTheWorkingNodeAndStopsItsCore) {
  if (!HaveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  Staller slow;
  const int ms = FreePort();
  Child microsocks;
  ASSERT_TRUE(microsocks.Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms)}, false));
  // Without this wait the working node could lose the race merely because it was not listening
  // yet.
  ASSERT_TRUE(WaitPort(static_cast<std::uint16_t>(ms)));

  std::vector<coreconf::Probe> slots;
  // A separate port and password for each slot tie every request to exactly one candidate.
  for (int i = 0; i < 3; ++i) slots.push_back({FreePort(), "slot" + std::to_string(i), "race-pass-" + std::to_string(i)});
  // The order matters: node, slot and ID are matched by index, so the working node in third place
  // is the expected winner 2.
  auto race = coreconf::PrepareRace({SocksNode(FreePort()), SocksNode(slow.Port()), SocksNode(ms)}, slots, {});
  ASSERT_TRUE(race.has_value()) << race.error().Text();

  RaceSpec input;
  input.Config = race->json;
  input.Slots = slots;
  input.IDs = {"dead", "slow", "works"};
  input.URLs = {server->Base() + "/probe/ok"};
  input.Deadline = std::chrono::steady_clock::now() + 8s;
  // Guards the reports, so the callback may be called from different threads.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> reports;
  const int winner = engine.Race(Token(), input, [&](int slot, const selection::Result& r) {
    std::lock_guard lock(mu);
    reports.emplace_back(slot, r.code);
  });
  EXPECT_EQ(winner, 2);
  std::lock_guard lock(mu);
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(slot, std::string("started"))), reports.end())
        << "slot " << slot;
  }
  EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(2, std::string("verified"))), reports.end());
  // The dead node failed by itself before the winner; the slow one was
  // still waiting.
  EXPECT_NE(std::find_if(reports.begin(), reports.end(),
                         [](const auto& r) { return r.first == 0 && r.second != "started"; }),
            reports.end());
  // Race must have stopped its core by the time it returns, so none of the slot ports may still
  // accept a connection.
  for (const auto& s : slots) EXPECT_FALSE(PortOpen(s.port)) << "race core still listens on " << s.port;
  // All slot passwords start with race-pass, so one search shows that no reported code contains
  // one.
  for (const auto& [slot, code] : reports) EXPECT_EQ(code.find("race-pass"), std::string::npos);
}

TEST_F(ThroughCore, RaceWaysOut) {
  coreconf::Probe slot{FreePort(), "s", "race-pass"};
  auto race = coreconf::PrepareRace({SocksNode(FreePort())}, {slot}, {});
  ASSERT_TRUE(race.has_value());
  RaceSpec input;
  input.Config = race->json;
  input.Slots = {slot};
  input.URLs = {server->Base() + "/probe/ok"};
  std::vector<std::pair<int, std::string>> reports;
  auto record = [&](int s, const selection::Result& r) { reports.emplace_back(s, r.code); };

  // Past deadline: the core never gets to answer before its token ends.
  input.Deadline = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(engine.Race(Token(), input, record), -1);
  EXPECT_FALSE(PortOpen(slot.port));

  // No core: one report for slot -1.
  reports.clear();
  // The path does not exist, so the core can't start. No candidate is to blame, which is why the
  // report carries slot -1.
  engine.Executable = "/nonexistent/qorvs";
  input.Deadline = std::chrono::steady_clock::now() + 5s;
  EXPECT_EQ(engine.Race(Token(), input, record), -1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(-1, std::string("probe_core_failed")));

  // A single dead node: the race ends with -1 when its slot has failed,
  // well before the deadline, and the core is gone.
  reports.clear();
  engine.Executable = RealCore();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.Race(Token(), input, record), -1);
  // The deadline was set 5 s ahead for the previous case and is still in force. Ending within 4 s
  // therefore shows that the failed slot, not the deadline, finished the race.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  EXPECT_FALSE(PortOpen(slot.port));
}

// speedTest's arithmetic, with a client whose timing the test sets: the
// first request is slow (a cold connection), the others fast.
class TimedClient : public selection::HttpClient {
 public:
  int status = 200;
  // Bytes left off each body, to imitate a transfer that ends early without an error.
  std::int64_t shortBy = 0;
  int requests = 0;
  Result<void> Send(const Token&, const selection::HttpRequest& request,
                    const std::function<bool(const selection::HttpResponse&)>& onHead,
                    const std::function<bool(std::string_view)>& onData) override {
    ++requests;
    // The delay comes before the head, so it shows in the ping but not in Elapsed, which starts at
    // the head.
    std::this_thread::sleep_for(requests == 1 ? 300ms : 5ms);
    selection::HttpResponse r;
    r.status = status;
    // A callback that declines the rest ends the request without an error, so speedTest has to
    // judge by the status it noted.
    if (!onHead(r)) return {};
    // The skipped 7 characters are the length of "?bytes=", so a URL ending in ?bytes=300000
    // yields 300000.
    const auto n = std::stoll(request.url.substr(request.url.find("?bytes=") + 7)) - shortBy;
    // A ping asks for 0 bytes, and with shortBy 1 that would give -1; the clamp turns it into an
    // empty body, so only the download comes up short.
    const std::string body(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 'z');
    for (std::size_t off = 0; off < body.size(); off += 100000) {
      if (!onData(std::string_view(body).substr(off, 100000))) return {};
    }
    return {};
  }
  void CloseIdle() override {}
};

TEST(SpeedTestRules, PingIgnoresTheFirstRequestAndBodiesMustBeWhole) {
  TimedClient fine;
  std::vector<std::int64_t> progress;
  auto r = speedTest(Token(), fine, "https://x/speed", 300000, [&](std::int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r.has_value());
  // Had the 300 ms first request counted, the ping would exceed this bound.
  EXPECT_LT(r->PingMs, 200);
  EXPECT_EQ(fine.requests, 4);
  // The client hands over 100000 bytes at a time; progress still moves in
  // steps of at most 32 KiB.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i] - progress[i - 1], 32768);
  // Each 100000-byte piece is split into three steps of 32768 and one of 1696, so three pieces
  // make 12 calls.
  EXPECT_EQ(progress.size(), 12u);
  EXPECT_EQ(progress.back(), 300000);
  EXPECT_GE(r->Elapsed, std::chrono::nanoseconds(1ms));

  TimedClient shortBody;
  // The download delivers 299999 of 300000 bytes; a single missing byte must be enough to fail the
  // test.
  shortBody.shortBy = 1;
  EXPECT_EQ(speedTest(Token(), shortBody, "https://x/speed", 300000, nullptr).error().Text(),
            "speed test incomplete body");
  TimedClient broken;
  // The status is checked on the first ping, so the error appears before any download.
  broken.status = 503;
  EXPECT_EQ(speedTest(Token(), broken, "https://x/speed", 300000, nullptr).error().Text(), "speed test http 503");
}

TEST(SpeedTestRules, Mbps) {
  struct Case {
    std::int64_t bytes;
    std::chrono::nanoseconds elapsed;
    double want;
  };
  // 5,000,000 bytes are 40 million bits, which over 2 s gives 20 Mbps, with a megabit as 1,000,000
  // bits. A zero or negative duration gives 0 instead of infinity or a negative rate.
  const Case cases[] = {{5'000'000, 2s, 20.0}, {1'000'000, 0ns, 0.0}, {1'000'000, -1s, 0.0}, {125'000, 1s, 1.0}};
  for (const auto& c : cases) {
    SpeedResult r;
    r.Bytes = c.bytes;
    r.Elapsed = c.elapsed;
    EXPECT_DOUBLE_EQ(r.Mbps(), c.want);
  }
}

}  // namespace
}  // namespace qorv::tunnel
