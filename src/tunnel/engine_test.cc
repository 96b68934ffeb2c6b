// The process engine against real child processes: a stand-in core that
// misbehaves on request, and the real core for the probe at start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/test_peers.h"
#include "probe_double/probe_double.h"
#include "sysinfo/fake_sysinfo.h"
#include "tunnel/child_process.h"
#include "tunnel/tunnel.h"

namespace qorv::tunnel {
namespace {

using namespace std::chrono_literals;
using core::testing::FreePort;

std::string BuildDir() {
  const char* b = std::getenv("QORV_BUILD_DIR");
  return b ? b : ".";
}
std::string FakeCore() { return BuildDir() + "/src/tunnel/tunnel_fake_core"; }
std::string RealCore() { return BuildDir() + "/src/core/qorvs-core"; }

Limits Short() { return Limits{2s, 2s}; }

bool PortOpen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// The core config of a tunnel without TUN: the probe inbound straight to a
// direct outbound (loopback is the whole network of these tests).
std::string ProbeOnlyConfig(const coreconf::Probe& p) {
  return R"({"inbounds":[{"tag":"qorvs-probe-in","protocol":"http","listen":"127.0.0.1","port":)" +
         std::to_string(p.port) + R"(,"settings":{"accounts":[{"user":")" + p.user + R"(","pass":")" + p.password +
         R"("}]}}],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
}

TEST(Launch, FailuresBecomeCoreStartFailed) {
  struct Case {
    const char* name;
    std::string executable;
    std::string config;
    std::string cause;  // exact text of the cause
  };
  const Case cases[] = {
      {"line break: no child is started", "/nonexistent/qorvs", "ok\nmore", "config must be a single line"},
      {"carriage return", "/nonexistent/qorvs", "ok\r", "config must be a single line"},
      {"program missing", "/nonexistent/qorvs", "ok", ""},
      {"error answer loses its prefix", FakeCore(), "fail tun device busy", "start core: tun device busy"},
      {"ends without answering", FakeCore(), "silent-exit", "core ended without answering"},
      {"real core refuses an empty line", RealCore(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Launch(Token(), c.executable, c.config, Short(), nullptr);
    ASSERT_FALSE(got.has_value());
    const Error* typed = got.error().FindDomain(ErrorDomain::kTunnel);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Code(), "core_start_failed");
    ASSERT_NE(got.error().Cause(), nullptr);
    const std::string cause = got.error().Cause()->Text();
    if (std::string(c.name) == "program missing") {
      EXPECT_NE(cause.find("start"), std::string::npos) << cause;
    } else if (std::string(c.name) == "real core refuses an empty line") {
      EXPECT_EQ(cause.rfind("load config: ", 0), 0u) << cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
    EXPECT_EQ(got.error().Text().rfind("core_start_failed", 0), 0u);
  }
}

// A program of this build tree finds the core the same build made, without
// being told where it is.
TEST(Launch, TheLeanCoreOfThisBuildIsFoundFromOurOwnPath) {
  auto core = CoreExecutable();
  ASSERT_TRUE(core.has_value()) << core.error().Text();
  EXPECT_TRUE(std::filesystem::equivalent(*core, RealCore())) << *core;
}

TEST(Launch, AnswerLimitStopsASilentChild) {
  const auto begin = std::chrono::steady_clock::now();
  auto got = Launch(Token(), FakeCore(), "never-answer", Limits{300ms, 2s}, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "core_start_failed: core did not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(Launch, CancellationStopsTheChildAndIsNotWrapped) {
  CancelSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto got = Launch(source.GetToken(), FakeCore(), "never-answer", Limits{20s, 2s}, nullptr);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code(), "cancelled");
  EXPECT_EQ(got.error().FindDomain(ErrorDomain::kTunnel), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(Launch, LargeConfigArrivesWholeAndOutputIsDrained) {
  // 16 MiB: far beyond a pipe's buffer, so the write must run beside the
  // answer timer.
  const std::string big = "size " + std::string(16 << 20, 'a');
  auto got = Launch(Token(), FakeCore(), big, Limits{20s, 2s}, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Cause()->Text(), "got " + std::to_string(big.size()));

  // A child that writes megabytes after its "ok" must not block on the pipe:
  // it still ends by itself when its input closes.
  auto chatty = Launch(Token(), FakeCore(), "chatty", Short(), nullptr);
  ASSERT_TRUE(chatty.has_value()) << chatty.error().Text();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*chatty)->Stop().has_value());
}

TEST(Launch, ChildIgnoringItsInputsEndIsKilled) {
  auto got = Launch(Token(), FakeCore(), "ignore-eof", Limits{2s, 300ms}, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto begin = std::chrono::steady_clock::now();
  auto stopped = (*got)->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "core did not stop in 300ms, killed");
  EXPECT_TRUE((*got)->Ended());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(ExitQueue, HoldsOneReport) {
  ExitQueue q;
  EXPECT_TRUE(q.TryPut({1, Error("first")}));
  EXPECT_FALSE(q.TryPut({2, Error("second")}));
  auto r = q.TryTake();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->run, 1u);
  EXPECT_EQ(r->cause.Code(), "first");
  EXPECT_FALSE(q.TryTake().has_value());
  CancelSource ended;
  ended.Cancel();
  EXPECT_FALSE(q.Take(ended.GetToken()).has_value());
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.Executable = FakeCore();
    engine.limits = Short();
  }
  ProcessEngine engine;
  coreconf::Probe probe{0, "u", "p"};
};

TEST_F(EngineTest, ReplacedChildIsNotReportedCrashedOneIsOnce) {
  ASSERT_TRUE(engine.Start(Token(), "ok", probe, false).has_value());
  ASSERT_TRUE(engine.Start(Token(), "ok", probe, false).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine.Exited().TryTake().has_value()) << "the replaced child's end was reported";

  auto crashing = engine.Start(Token(), "crash-after-ok", probe, false);
  ASSERT_TRUE(crashing.has_value());
  auto report = engine.Exited().Take(CancelSource::WithTimeout(Token(), 5s).GetToken());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->run, *crashing);
  EXPECT_EQ(report->cause.Code(), "core_stopped");
  EXPECT_EQ(report->cause.Text(), "core_stopped: exit status 3");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(engine.Exited().TryTake().has_value());
  // Stopping an ended process returns at once, without a report.
  EXPECT_TRUE(engine.Stop(*crashing).has_value());
  EXPECT_TRUE(engine.Stop(*crashing).has_value());
  EXPECT_FALSE(engine.Exited().TryTake().has_value());
}

TEST_F(EngineTest, StopIsNotReportedAndStartFailureLeavesNothingCurrent) {
  auto first = engine.Start(Token(), "ok", probe, false);
  ASSERT_TRUE(first.has_value());
  auto second = engine.Start(Token(), "ok", probe, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(engine.Stop(*second).has_value());
  auto failed = engine.Start(Token(), "silent-exit", probe, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "core_start_failed");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(engine.Exited().TryTake().has_value());
}

TEST_F(EngineTest, CountersOfTheTunnelAdapter) {
  auto fake = std::make_shared<sysinfo::FakeSystem>();
  engine.system = fake;
  EXPECT_FALSE(engine.Counters().present);
  fake->counters["Qorv"] = sysinfo::Counters{1000, 20};
  fake->counters["eth0"] = sysinfo::Counters{5, 5};
  const auto c = engine.Counters();
  EXPECT_TRUE(c.present);
  EXPECT_EQ(c.rx, 1000u);
  EXPECT_EQ(c.tx, 20u);
}

TEST_F(EngineTest, NodeCountersAreTheRunningCoresAnswer) {
  auto fake = std::make_shared<sysinfo::FakeSystem>();
  engine.system = fake;
  engine.limits.stats = 5s;  // generous: only a broken exchange may miss it
  EXPECT_FALSE(engine.Counters().nodeKnown) << "no core runs";
  auto run = engine.Start(Token(), "stats", probe, false);
  ASSERT_TRUE(run.has_value());
  // Each reading is a fresh answer, found behind noise on the same pipe.
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const auto c = engine.Counters();
    ASSERT_TRUE(c.nodeKnown) << i;
    EXPECT_EQ(c.nodeRx, 1000 * i);
    EXPECT_EQ(c.nodeTx, i);
  }
  EXPECT_TRUE(engine.Stop(*run).has_value());
  EXPECT_FALSE(engine.Counters().nodeKnown) << "the stopped core";

  // A core that runs the adapter counts the programs' traffic itself: that
  // count, not the adapter's, is the tunnel's; an answer without it keeps
  // the last one of the same run; the next run starts without it.
  fake->counters["Qorv"] = sysinfo::Counters{500000, 500000};
  run = engine.Start(Token(), "traffic", probe, false);
  ASSERT_TRUE(run.has_value());
  for (int i = 1; i <= 2; ++i) {
    const auto c = engine.Counters();
    EXPECT_TRUE(c.present && c.fromCore) << i;
    EXPECT_EQ(c.rx, 7000u) << i;
    EXPECT_EQ(c.tx, 80u) << i;
    EXPECT_EQ(c.nodeRx, 10u * i) << i;
  }
  EXPECT_TRUE(engine.Stop(*run).has_value());
  run = engine.Start(Token(), "stats", probe, false);
  ASSERT_TRUE(run.has_value());
  const auto adapter = engine.Counters();
  EXPECT_FALSE(adapter.fromCore);
  EXPECT_EQ(adapter.rx, 500000u);
  EXPECT_TRUE(engine.Stop(*run).has_value());

  // A core that never answers: unknown, asked once, still stopped cleanly.
  engine.limits.stats = 100ms;
  run = engine.Start(Token(), "ok", probe, false);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(engine.Counters().nodeKnown);
  EXPECT_FALSE(engine.Counters().nodeKnown);
  EXPECT_TRUE(engine.Stop(*run).has_value());
  EXPECT_FALSE(engine.Exited().TryTake().has_value());
}

class RealCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qorv-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    server = std::make_unique<probe_double::Server>(0, (dir / "ca.pem").string());
    ASSERT_TRUE(server->Ok()) << server->Error();
    engine.limits = Limits{10s, 4s};
    engine.ProbeURL = server->Base() + "/not-there";
    engine.ProbeTLS = selection::TlsConfig{(dir / "ca.pem").string()};
    engine.Executable = RealCore();
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<probe_double::Server> server;
  ProcessEngine engine;
};

TEST_F(RealCoreTest, VerifiedStartAndRejectedCredentials) {
  coreconf::Probe probe{FreePort(), "probe-user", "S3cret-Probe-Pass"};
  auto run = engine.Start(Token(), ProbeOnlyConfig(probe), probe, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(PortOpen(static_cast<std::uint16_t>(probe.port)));
  EXPECT_TRUE(engine.ProbeNode(Token(), probe).has_value());
  // A late stop of an older run leaves the current core running.
  EXPECT_TRUE(engine.Stop(*run - 1).has_value());
  EXPECT_TRUE(engine.Stop(0).has_value());
  EXPECT_TRUE(PortOpen(static_cast<std::uint16_t>(probe.port)));

  // The same core, probed with a wrong password: the start fails as
  // "node_unreachable" and the child is gone.
  coreconf::Probe wrong = probe;
  wrong.password = "not-the-password";
  const std::string config = ProbeOnlyConfig(probe);
  auto failed = engine.Start(Token(), config, wrong, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "node_unreachable");
  EXPECT_EQ(failed.error().Text(), "node_unreachable: probe proxy rejected credentials");
  EXPECT_EQ(failed.error().Text().find("S3cret"), std::string::npos);
  EXPECT_EQ(failed.error().Text().find("not-the-password"), std::string::npos);
  EXPECT_FALSE(PortOpen(static_cast<std::uint16_t>(probe.port)));
  EXPECT_FALSE(engine.Exited().TryTake().has_value());
}

TEST_F(RealCoreTest, UnreachableOriginIsNoSuccess) {
  // The inbound accepts the credentials but nothing answers at the target:
  // "not 407" alone must not count.
  coreconf::Probe probe{FreePort(), "u", "p"};
  engine.ProbeURL = "https://127.0.0.1:" + std::to_string(FreePort()) + "/";
  auto failed = engine.Start(Token(), ProbeOnlyConfig(probe), probe, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "node_unreachable");
  // An origin whose certificate we do not trust is no success either.
  engine.ProbeURL = server->Base() + "/";
  engine.ProbeTLS.reset();
  failed = engine.Start(Token(), ProbeOnlyConfig(probe), probe, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "node_unreachable");
  EXPECT_EQ(selection::failureCode(Token(), *failed.error().Cause()), "tls");
  EXPECT_EQ(Probe(Token(), probe, "http://127.0.0.1/", std::nullopt).error().Text(), "probe target must be https");
}

// The node's bytes are those of the proxy servers only: a download through a
// proxy outbound (directly or chained through a freedom outbound, as
// fragmentation does) counts at least its payload; the same download direct
// counts nothing.
TEST_F(RealCoreTest, NodeBytesCountProxyServerTrafficOnly) {
  // A second core stands in for the node: an http proxy onto the loopback.
  const std::uint16_t nodePort = FreePort();
  auto node = Launch(Token(), RealCore(),
                     R"({"inbounds":[{"protocol":"http","listen":"127.0.0.1","port":)" + std::to_string(nodePort) +
                         R"(}],"outbounds":[{"protocol":"freedom"}]})",
                     Limits{10s, 4s}, nullptr);
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  engine.SpeedURL = server->Base() + "/speed";
  engine.limits.stats = 5s;
  coreconf::Probe probe{FreePort(), "u", "p"};
  const std::string inbound = R"({"inbounds":[{"tag":"qorvs-probe-in","protocol":"http","listen":"127.0.0.1","port":)" +
                              std::to_string(probe.port) + R"(,"settings":{"accounts":[{"user":"u","pass":"p"}]}}],)";
  const std::string toNode = R"({"tag":"proxy","protocol":"http","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                             std::to_string(nodePort) + "}]}";
  struct Case {
    const char* name;
    std::string config;
    bool throughNode;
  };
  const Case cases[] = {
      {"proxy outbound", inbound + R"("outbounds":[)" + toNode + "}]}", true},
      {"proxy chained through freedom",
       inbound + R"("outbounds":[)" + toNode + R"(,"streamSettings":{"sockopt":{"dialerProxy":"out"}}},)" +
           R"({"tag":"out","protocol":"freedom"}]})",
       true},
      {"direct", ProbeOnlyConfig(probe), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = engine.Start(Token(), c.config, probe, false);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    const auto before = engine.Counters();
    ASSERT_TRUE(before.nodeKnown);
    auto speed = engine.SpeedTest(Token(), probe, nullptr);
    ASSERT_TRUE(speed.has_value()) << speed.error().Text();
    const auto after = engine.Counters();
    ASSERT_TRUE(after.nodeKnown);
    if (c.throughNode) {
      EXPECT_GE(after.nodeRx - before.nodeRx, static_cast<std::uint64_t>(speed->Bytes));
      EXPECT_GT(after.nodeTx, before.nodeTx);
    } else {
      EXPECT_EQ(after.nodeRx, 0u);
      EXPECT_EQ(after.nodeTx, 0u);
    }
    EXPECT_TRUE(engine.Stop(*run).has_value());
  }
  EXPECT_TRUE((*node)->Stop().has_value());
}

}  // namespace
}  // namespace qorv::tunnel
