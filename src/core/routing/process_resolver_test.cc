// The program behind a connection is looked up off the io threads: a slow
// lookup (a machine with many processes, a flood of new connections) holds
// up only the connections that need its answer. The system's lookup is
// replaced by one the test opens and closes like a gate.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "core/engine.h"
#include "core/routing/process_resolver.h"
#include "core/test_peers.h"

namespace qorv::core::testing {
namespace {

using namespace std::chrono_literals;

// Blocks every lookup until opened (at most 20 s), then answers `path`.
class GatedLookup final : public ProcessLookup {
 public:
  std::string Find(const ProcessQuery&) override {
    std::unique_lock l(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait_for(l, 20s, [&] { return open_; });
    return path_;
  }
  void Open(std::string path) {
    std::lock_guard l(mu_);
    open_ = true;
    path_ = std::move(path);
    cv_.notify_all();
  }
  void Answer(std::string path) {
    std::lock_guard l(mu_);
    path_ = std::move(path);
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool WaitCalls(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string path_;
  int calls_ = 0;
};

TEST(ProcessResolver, AskersOfOneConnectionShareALookupAndTheAnswerIsKeptBriefly) {
  auto owned = std::make_unique<GatedLookup>();
  GatedLookup* lookup = owned.get();
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ProcessResolver r(std::move(owned), [&] { return now; });
  asio::io_context io;
  const ProcessQuery q{Network::kTcp, asio::ip::make_address("127.0.0.1"), 40000};
  std::vector<std::string> got;
  auto ask = [&](ProcessQuery query) {
    asio::co_spawn(io, [&, query]() -> awaitable<void> { got.push_back(co_await r.Find(io.get_executor(), query)); },
                   asio::detached);
  };
  // Runs the askers until n answers are in (bounded).
  auto runUntil = [&](std::size_t n) {
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      io.restart();
      io.run_for(20ms);
    }
  };
  ask(q);
  ask(q);
  io.poll();  // both ask and wait
  ASSERT_TRUE(lookup->WaitCalls(1));
  io.run_for(50ms);
  EXPECT_TRUE(got.empty()) << "nothing is answered before the lookup ends";
  lookup->Open("/usr/bin/prog");
  runUntil(2);
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/prog", "/usr/bin/prog"}));
  EXPECT_EQ(lookup->Calls(), 1);

  // Kept for a moment: the same connection is not looked up again, another
  // one is, and after the moment the same one is too.
  now += ProcessResolver::kKeep - 1s;
  EXPECT_EQ(r.Kept(q), "/usr/bin/prog");
  lookup->Answer("/usr/bin/other");
  ask(q);
  ask({Network::kUdp, q.address, q.port});
  runUntil(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "/usr/bin/prog");
  EXPECT_EQ(got[3], "/usr/bin/other");
  EXPECT_EQ(lookup->Calls(), 2);
  now += 2s;
  EXPECT_FALSE(r.Kept(q));
  ask(q);
  runUntil(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4], "/usr/bin/other");
  EXPECT_EQ(lookup->Calls(), 3);
}

struct Running {
  std::unique_ptr<Engine> engine;
  GatedLookup* lookup = nullptr;
  ~Running() {
    if (lookup) lookup->Open("");  // a test that failed early must not leave Close waiting
    if (engine) engine->Close();
  }
};

void StartWithLookup(Running& r, const std::string& json) {
  auto cfg = LoadConfig(json);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto lookup = std::make_unique<GatedLookup>();
  GatedLookup* raw = lookup.get();
  auto e = Engine::Build(std::move(*cfg), std::move(lookup));
  ASSERT_TRUE(e) << e.error().Text();
  r.engine = std::move(*e);
  r.lookup = raw;
  auto started = r.engine->Start();
  ASSERT_TRUE(started) << started.error().Text();
}

std::string Request(std::uint16_t origin) {
  std::string r("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  r.push_back(static_cast<char>(origin >> 8));
  r.push_back(static_cast<char>(origin & 0xff));
  return r;
}

// The SOCKS reply code after the method choice; -1 when none came.
int ReplyCode(int fd) {
  std::string got;
  for (int i = 0; i < 10 && got.size() < 4; ++i) {
    std::string more = RecvSome(fd, 12 - got.size());
    if (more.empty()) break;
    got += more;
  }
  return got.size() >= 4 ? static_cast<unsigned char>(got[3]) : -1;
}

const char* kRules = R"("outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}])";

TEST(ProcessRules, AFloodWaitingForASlowLookupDoesNotStallOtherConnections) {
  Origin origin("origin");
  const std::uint16_t flood = FreePort(), probe = FreePort();
  Running core;
  StartWithLookup(core,
      R"({"inbounds":[{"tag":"flood","protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(flood) +
      R"(},{"tag":"probe","protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(probe) +
      R"(}],"routing":{"rules":[{"type":"field","inboundTag":["probe"],"outboundTag":"direct"},)"
      R"({"type":"field","process":["/usr/bin/blocked"],"outboundTag":"block"}]},)" + kRules + "}");
  ASSERT_TRUE(core.engine && core.lookup);

  std::vector<int> waiting;
  for (int i = 0; i < 32; ++i) {
    int fd = Connect(flood);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port())));
    waiting.push_back(fd);
  }
  ASSERT_TRUE(core.lookup->WaitCalls(1));

  // With the lookup stuck, a connection that no "process" rule concerns
  // still goes through, on whichever io thread it lands.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int fd = Connect(probe);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port())));
    EXPECT_EQ(ReplyCode(fd), 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string body;
    for (int k = 0; k < 10 && body.find("origin") == std::string::npos; ++k) {
      std::string more = RecvSome(fd);
      if (more.empty()) break;
      body += more;
    }
    EXPECT_NE(body.find("origin"), std::string::npos);
    ::close(fd);
  }

  // The lookup ends: the waiting connections are routed by its answer.
  core.lookup->Open("/usr/bin/blocked");
  for (int fd : waiting) {
    EXPECT_NE(ReplyCode(fd), 0) << "the rule for the program blocks it";
    ::close(fd);
  }
}

TEST(ProcessRules, APathInARuleNamesOneProgramAndANameAnyProgramOfThatName) {
  Origin origin("origin");
  const std::uint16_t port = FreePort();
  Running core;
  StartWithLookup(core,
      R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
      R"(}],"routing":{"rules":[{"type":"field","process":["/usr/bin/curl","wget"],"outboundTag":"block"}]},)" +
      kRules + "}");
  ASSERT_TRUE(core.engine && core.lookup);
  core.lookup->Open("");
  const struct {
    const char* path;
    bool blocked;
  } cases[] = {
      {"/usr/bin/curl", true},   {"/opt/other/curl", false}, {"/usr/local/bin/wget", true},
      {"/usr/bin/wget2", false}, {"/usr/bin/curl2", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core.lookup->Answer(c.path);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port())));
    EXPECT_EQ(ReplyCode(fd) != 0, c.blocked);
    ::close(fd);
  }
}

}  // namespace
}  // namespace qorv::core::testing
