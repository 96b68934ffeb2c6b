// The controller against a scripted engine and a clock the test moves: every
// wait of the lifecycle (retry delays, monitor rounds, the pause) passes in
// microseconds, and the test steps it only once the code is asleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <deque>

#include "base/fake_clock.h"
#include "base/task_group.h"
#include "connection/controller.h"
#include "tunnel/fake_engine.h"

namespace qorv::connection {
namespace {

using namespace std::chrono_literals;

// A policy that asks for a probe at every chance the monitor gives it.
class EagerPolicy final : public HealthPolicy {
 public:
  explicit EagerPolicy(std::shared_ptr<int> probed) : probed_(std::move(probed)) {}
  bool ShouldProbe(SteadyTime, std::uint64_t, std::uint64_t) override { return true; }
  void Probed(SteadyTime, std::uint64_t, std::uint64_t, std::optional<bool>) override { ++*probed_; }

 private:
  std::shared_ptr<int> probed_;
};

// Holds a thread inside a step (a fetch, a core start) until the test lets
// it go, so the test can act while the step is under way.
class Gate {
 public:
  // Called on the held thread.
  void Pass() {
    entered_.set_value();
    open_.wait();
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Open() { release_.set_value(); }

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> open_ = release_.get_future().share();
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->SetCounters({.rx = 100, .tx = 50, .present = true});
    Deps d;
    d.engine = engine.get();
    d.clock = &clock;
    d.lifetime = life.GetToken();
    d.spawn = [this](std::function<void()> fn) { return tasks.Spawn(std::move(fn)); };
    d.prepare = [this](const Token& t, std::uint64_t gen, bool recovery, Launch& launch) -> Result<Prepared> {
      std::function<Result<Prepared>(const Token&, Launch&)> step;
      {
        std::lock_guard lock(mu);
        prepares.push_back({gen, recovery});
        if (!scripted.empty()) {
          step = std::move(scripted.front());
          scripted.pop_front();
        }
      }
      if (step) return step(t, launch);
      return Prepared{.config = "config-" + std::to_string(gen), .probe = {1080, "u", "p"}, .locationName = "Amsterdam"};
    };
    d.codeOf = [](const Error& e) { return e.Code(); };
    d.changed = [this] { note("changed"); };
    d.syncFirewall = [this] { note("firewall"); };
    d.stopSpeedTest = [this] { note("speed-stop"); };
    d.recordError = [this](const std::string& code) { note("error " + code); };
    d.refreshAccount = [this](const std::string& code) { note("refresh " + code); };
    d.notifyLost = [this] { note("lost"); };
    d.notifyRestored = [this](WallTime, const std::string& name) { note("restored " + name); };
    d.connectAfterPause = [this] {
      note("pause-ended");
      controller->Connect();
    };
    d.restoreOff = [this] { return restoreOff.load(); };
    d.log = [this](bool warning, const std::string& text) { note((warning ? "warn " : "debug ") + text); };
    d.rememberFailedNode = [this](const std::string& node) { note("failed-node " + node); };
    d.newPolicy = [this](SteadyTime, std::uint64_t, std::uint64_t) -> std::unique_ptr<HealthPolicy> {
      if (!eagerHealth) return std::make_unique<health::Policy>(health::Policy::New(SteadyTime{}, 0, 0));
      return std::make_unique<EagerPolicy>(probed);
    };
    controller = std::make_shared<Controller>(std::move(d));
    controller->Start();
  }
  void TearDown() override {
    life.Cancel();
    EXPECT_TRUE(tasks.Wait(10s)) << "a task of the controller did not end with its owner";
  }

  void note(std::string what) {
    {
      std::lock_guard lock(mu);
      notes.push_back(std::move(what));
    }
    cv.notify_all();
  }
  bool noted(const std::string& what) {
    std::lock_guard lock(mu);
    return std::find(notes.begin(), notes.end(), what) != notes.end();
  }
  // Waits (bounded) until the controller's state satisfies pred.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      lock.unlock();
      const bool ok = pred(controller->State());
      lock.lock();
      return ok;
    });
  }
  bool WaitStatus(Status s) {
    return WaitFor([s](const Snapshot& snap) { return snap.status == s; });
  }
  // One monitor round: waits until the monitor sleeps, then moves a second on.
  void Round(std::chrono::nanoseconds step = 1s) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(step);
  }
  // Waits until the monitor has finished its round and sleeps again, so
  // what the test changes next is seen by the next round, not this one.
  void Settle() { ASSERT_TRUE(clock.WaitForSleepers(1)); }

  FakeClock clock;
  std::shared_ptr<tunnel::FakeEngine> engine = std::make_shared<tunnel::FakeEngine>();
  CancelSource life;
  TaskGroup tasks;
  std::shared_ptr<Controller> controller;
  std::atomic<bool> restoreOff{false};
  bool eagerHealth = false;
  std::shared_ptr<int> probed = std::make_shared<int>(0);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notes;                               // guarded by mu
  std::vector<std::pair<std::uint64_t, bool>> prepares;         // guarded by mu
  std::deque<std::function<Result<Prepared>(const Token&, Launch&)>> scripted;  // guarded by mu
};

TEST_F(ControllerTest, ConnectsMeasuresAndDisconnects) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  Snapshot s = controller->State();
  EXPECT_TRUE(s.hasSession);
  EXPECT_EQ(s.locationName, "Amsterdam");
  EXPECT_EQ(s.since, clock.Now());
  EXPECT_EQ(engine->Starts().size(), 1u);
  EXPECT_TRUE(noted("firewall"));

  // The monitor turns the adapter's counters into bytes since the start and
  // rates over the last second.
  Round();
  Settle();
  engine->SetCounters({.rx = 2100, .tx = 550, .present = true});
  Round();
  ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.counters.rx == 2000; }));
  s = controller->State();
  EXPECT_EQ(s.counters.tx, 500u);
  EXPECT_DOUBLE_EQ(s.counters.rxRate, 2000.0);
  EXPECT_DOUBLE_EQ(s.counters.txRate, 500.0);
  // A counter that went down (adapter recreated) gives no rate and no wrap.
  engine->SetCounters({.rx = 10, .tx = 10, .present = true});
  Round();
  ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.counters.rx == 0; }));
  EXPECT_DOUBLE_EQ(controller->State().counters.rxRate, 2000.0);
  // The core's own count arriving later goes on from the figures shown
  // (its first reading adds nothing), and its rate starts with its second.
  Settle();
  engine->SetCounters({.rx = 300, .tx = 40, .present = true, .fromCore = true});
  Round();
  Settle();
  EXPECT_EQ(controller->State().counters.rx, 0u);
  engine->SetCounters({.rx = 1300, .tx = 60, .present = true, .fromCore = true});
  Round();
  ASSERT_TRUE(WaitFor([](const Snapshot& x) { return x.counters.rx == 1000; }));
  EXPECT_EQ(controller->State().counters.tx, 20u);
  EXPECT_DOUBLE_EQ(controller->State().counters.rxRate, 1000.0);

  const tunnel::RunId run = engine->Current();
  controller->Disconnect();
  s = controller->State();
  EXPECT_EQ(s.status, Status::kDisconnected) << "disconnect returns once the engine stopped";
  EXPECT_FALSE(s.hasSession);
  EXPECT_EQ(engine->Stops(), std::vector<tunnel::RunId>{run});
  EXPECT_TRUE(noted("speed-stop"));
}

TEST_F(ControllerTest, SecondConnectWhileConnectingStartsNothing) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    std::lock_guard lock(mu);
    scripted.push_back([gate](const Token&, Launch&) -> Result<Prepared> {
      gate.wait();
      return Prepared{.config = "c", .probe = {1, "u", "p"}};
    });
  }
  controller->Connect();
  controller->Connect();
  release.set_value();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  std::lock_guard lock(mu);
  EXPECT_EQ(prepares.size(), 1u);
}

TEST_F(ControllerTest, DisconnectDuringAnAttemptThrowsItsResultAway) {
  // The attempt is still fetching its configuration when the user
  // disconnects; whatever it brings afterwards must not come up.
  Gate gate;
  {
    std::lock_guard lock(mu);
    scripted.push_back([&gate](const Token&, Launch&) -> Result<Prepared> {
      gate.Pass();  // ignores its token, as a slow fetch may
      return Prepared{.config = "late", .probe = {1, "u", "p"}};
    });
  }
  controller->Connect();
  gate.WaitEntered();
  controller->Disconnect();
  EXPECT_EQ(controller->State().status, Status::kDisconnected);
  gate.Open();
  // The attempt ends without starting its core; the watcher and nothing else
  // is left.
  ASSERT_TRUE(tasks.Running() <= 2);
  for (int i = 0; i < 200 && tasks.Running() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(controller->State().status, Status::kDisconnected);
  EXPECT_TRUE(engine->Starts().empty());
}

TEST_F(ControllerTest, DisconnectWhileTheCoreStartsStopsWhatCameUp) {
  Gate gate;
  engine->OnStart([&gate](const Token&) { gate.Pass(); });
  controller->Connect();
  gate.WaitEntered();
  std::thread user([&] { controller->Disconnect(); });
  // The stop waits for the start in progress, then stops what it started.
  gate.Open();
  user.join();
  EXPECT_EQ(controller->State().status, Status::kDisconnected);
  EXPECT_EQ(engine->Current(), 0u) << "the core started during the stop still runs";
}

TEST_F(ControllerTest, CrashedCoreRecoversAtOnce) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  const std::uint64_t first = controller->Session();
  ASSERT_TRUE(engine->Crash());
  // No retry delay for the first recovery: connected again without moving
  // the clock.
  ASSERT_TRUE(WaitFor([first](const Snapshot& s) {
    return s.status == Status::kConnected && s.session != 0 && s.session != first;
  }));
  EXPECT_EQ(engine->Starts().size(), 2u);
  EXPECT_TRUE(noted("error core_stopped"));
  EXPECT_TRUE(WaitFor([this](const Snapshot&) { return noted("restored Amsterdam"); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_TRUE(prepares[1].second) << "the second attempt is a recovery";
}

TEST_F(ControllerTest, CrashWithRestoreOffEndsInError) {
  restoreOff = true;
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitStatus(Status::kError));
  EXPECT_EQ(controller->State().error, "core_stopped");
  EXPECT_FALSE(controller->State().wanted);
  EXPECT_TRUE(WaitFor([this](const Snapshot&) { return noted("lost"); }));
  EXPECT_EQ(engine->Starts().size(), 1u);
}

TEST_F(ControllerTest, RecoveryBacksOffOnTheClock) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  // The node is gone: the recovery's verified starts fail until it is back.
  engine->SetProbe(std::unexpected(Error("unreachable")));
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitFor([](const Snapshot& s) { return s.error == "node_unreachable"; }));
  // Every further attempt waits its delay: 2 s, then 5 s, asleep on the
  // clock until it is moved.
  for (auto delay : {2s, 5s}) {
    const std::size_t before = engine->Starts().size();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(delay - 1ms);
    EXPECT_EQ(engine->Starts().size(), before) << "an attempt ran before its delay of " << delay.count() << " s";
    clock.Advance(1ms);
    ASSERT_TRUE(WaitFor([&](const Snapshot&) { return engine->Starts().size() == before + 1; }));
  }
  engine->SetProbe({});
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10s);
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_EQ(controller->State().error, "");
}

TEST_F(ControllerTest, NoRetryCodeEndsTheRecovery) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  engine->QueueStart(std::unexpected(Error::Typed(ErrorDomain::kTunnel, "core_start_failed", "", 0, "bad config")));
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitStatus(Status::kError));
  EXPECT_EQ(controller->State().error, "core_start_failed");
  EXPECT_TRUE(WaitFor([this](const Snapshot&) { return noted("lost"); }));
}

TEST_F(ControllerTest, PassingStartFailureIsTriedAgain) {
  engine->QueueStart(std::unexpected(Error::Typed(ErrorDomain::kTunnel, "core_start_failed", "", 0,
                                                  "core_start_failed: listen 127.0.0.1:1080: Address already in use")));
  controller->Connect();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(200ms);
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_EQ(engine->Starts().size(), 2u);
}

TEST_F(ControllerTest, AdapterGoneFiveTimesIsALoss) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  const std::uint64_t first = controller->Session();
  engine->SetCounters({.present = false});
  for (int i = 0; i < 4; ++i) Round();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(controller->Session(), first) << "four missed reads are not a loss yet";
  engine->SetCounters({.rx = 1, .tx = 1, .present = true});
  Round();  // a good read resets the count
  Settle();
  engine->SetCounters({.present = false});
  for (int i = 0; i < 4; ++i) Round();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(controller->Session(), first);
  clock.Advance(1s);
  ASSERT_TRUE(WaitFor([first](const Snapshot& s) {
    return s.status == Status::kConnected && s.session != 0 && s.session != first;
  }));
  EXPECT_TRUE(noted("warn VPN adapter is gone, reconnecting"));
  EXPECT_TRUE(noted("error core_stopped"));
}

TEST_F(ControllerTest, NodeThatStopsCarryingDataIsALoss) {
  eagerHealth = true;
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  const std::uint64_t first = controller->Session();
  // A healthy check every tenth round, then the policy is told.
  for (int i = 0; i < 10; ++i) Round();
  Round(1500ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(*probed, 1);
  EXPECT_TRUE(noted("debug health check: ok"));

  // The node stops forwarding: the check fails, is tried once more after a
  // second, and the session is lost; the recovery finds the node back.
  engine->SetProbe(std::unexpected(Error("no data")));
  for (int i = 0; i < 10; ++i) Round();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(controller->Session(), first) << "one failed check is not a loss";
  engine->SetProbe({});
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(controller->Session(), first) << "the second check succeeded";

  engine->SetProbe(std::unexpected(Error("no data")));
  for (int i = 0; i < 10; ++i) Round(i == 0 ? 1500ms : 1s);
  Round();  // the tenth round: the check fails
  Round();  // the second check a second later
  ASSERT_TRUE(WaitFor([](const Snapshot& s) { return s.error == "node_unreachable"; }));
  EXPECT_TRUE(noted("warn node stopped carrying data, reconnecting"));
  engine->SetProbe({});
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_NE(controller->Session(), first);
}

TEST_F(ControllerTest, PauseDisconnectsAndReconnectsWhenItEnds) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  const WallTime until = clock.Now() + 5min;
  ASSERT_TRUE(controller->Pause(until));
  Snapshot s = controller->State();
  EXPECT_EQ(s.status, Status::kDisconnected);
  EXPECT_EQ(s.pausedUntil, until);
  EXPECT_EQ(engine->Current(), 0u);

  ASSERT_TRUE(clock.WaitForSleepers(1));  // the pause timer
  clock.Advance(5min - 1s);
  EXPECT_FALSE(noted("pause-ended"));
  clock.Advance(1s);
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_TRUE(noted("pause-ended"));
  EXPECT_EQ(controller->State().pausedUntil, WallTime{});
}

TEST_F(ControllerTest, CancelledPauseDoesNotReconnect) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  ASSERT_TRUE(controller->Pause(clock.Now() + 5min));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  controller->CancelPause();
  clock.Advance(6min);
  // The timer woke and found the pause gone: its task ends, nothing else runs.
  for (int i = 0; i < 200 && tasks.Running() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tasks.Running(), 1u) << "only the engine watcher should be left";
  EXPECT_EQ(controller->State().status, Status::kDisconnected);
  EXPECT_FALSE(noted("pause-ended"));
}

TEST_F(ControllerTest, RestartKeepsWantedAndStartsOneNewCore) {
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  const tunnel::RunId first = engine->Current();
  controller->StopForRestart();
  EXPECT_TRUE(controller->State().wanted) << "the kill switch would let traffic out during a restart";
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_EQ(engine->Stops(), std::vector<tunnel::RunId>{first});
  EXPECT_EQ(engine->Starts().size(), 2u);
}

TEST_F(ControllerTest, ProgressMarksTheStages) {
  Gate gate;
  engine->OnStart([&gate](const Token&) { gate.Pass(); });
  controller->Connect();
  gate.WaitEntered();
  const Snapshot s = controller->State();
  EXPECT_EQ(s.stage, Stage::kStart);
  ASSERT_EQ(s.progress.stages.size(), 2u);
  EXPECT_EQ(s.progress.stages[0].stage, "prepare");
  EXPECT_EQ(s.progress.stages[1].stage, "start");
  gate.Open();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_TRUE(controller->State().progress.stages.empty()) << "progress belongs to an attempt in progress";
}

TEST_F(ControllerTest, PreparationThatStartsItsOwnNodeKeepsOnlyAVerifiedCore) {
  // The first node's core starts but fails verification and is stopped; the
  // second is verified, and the attempt adopts its core instead of starting
  // another one.
  std::vector<std::string> verified;
  {
    std::lock_guard lock(mu);
    scripted.push_back([&](const Token&, Launch& launch) -> Result<Prepared> {
      Prepared bad{.config = "node-a", .probe = {1081, "u", "p"}, .autoNode = "a"};
      auto first = launch.Start(bad, [&](const Token&, const coreconf::Probe& probe) {
        verified.push_back("a:" + std::to_string(probe.port));
        return false;
      });
      if (first || first.error().Code() != codes::kNodeUnreachable) return std::unexpected(Error("unexpected"));
      Prepared good{.config = "node-b", .probe = {1082, "u", "p"}, .locationName = "B", .isAuto = true, .autoNode = "b"};
      auto second = launch.Start(good, [&](const Token&, const coreconf::Probe& probe) {
        verified.push_back("b:" + std::to_string(probe.port));
        return true;
      });
      if (!second) return std::unexpected(second.error());
      return good;
    });
  }
  controller->Connect();
  ASSERT_TRUE(WaitStatus(Status::kConnected));
  EXPECT_EQ(verified, (std::vector<std::string>{"a:1081", "b:1082"}));
  EXPECT_EQ(engine->Starts(), (std::vector<std::string>{"node-a", "node-b"}));
  ASSERT_EQ(engine->Stops().size(), 1u) << "the unverified core is stopped, the verified one kept";
  const Snapshot s = controller->State();
  EXPECT_TRUE(s.isAuto);
  EXPECT_EQ(s.locationName, "B");

  // Losing the chosen node names it, so the next selection ranks it last; a
  // re-selection does not.
  auto autoStep = [](std::string node) {
    return [node](const Token&, Launch& launch) -> Result<Prepared> {
      Prepared p{.config = "node-" + node, .probe = {1083, "u", "p"}, .isAuto = true, .autoNode = node};
      auto r = launch.Start(p, [](const Token&, const coreconf::Probe&) { return true; });
      if (!r) return std::unexpected(r.error());
      return p;
    };
  };
  {
    std::lock_guard lock(mu);
    scripted.push_back(autoStep("c"));
    scripted.push_back(autoStep("d"));
  }
  const std::uint64_t first = controller->Session();
  ASSERT_TRUE(engine->Crash());
  ASSERT_TRUE(WaitFor([&](const Snapshot& x) { return x.status == Status::kConnected && x.session != first; }));
  EXPECT_TRUE(noted("failed-node b"));
  const std::uint64_t second = controller->Session();
  controller->Lose(second, std::string(codes::kAutoReselect));
  ASSERT_TRUE(WaitFor([&](const Snapshot& x) { return x.status == Status::kConnected && x.session != second; }));
  EXPECT_FALSE(noted("failed-node c")) << "a re-selection is not the node's fault";
  EXPECT_EQ(engine->Starts().back(), "node-d");
}

TEST_F(ControllerTest, ProgressChangesOfAnOlderAttemptAreDropped) {
  Gate gate;
  {
    std::lock_guard lock(mu);
    scripted.push_back([&gate](const Token&, Launch&) -> Result<Prepared> {
      gate.Pass();
      return std::unexpected(Error("server_unreachable"));
    });
  }
  controller->Connect();
  gate.WaitEntered();
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    gen = prepares.back().first;
  }
  controller->UpdateProgress(gen, [](Progress& p, std::int64_t now) {
    p.isAuto = true;
    p.candidates.push_back({.id = "x", .name = "X", .check = "waiting", .at = now});
  });
  controller->UpdateProgress(gen - 1, [](Progress& p, std::int64_t) { p.winnerId = "stale"; });
  Snapshot s = controller->State();
  EXPECT_TRUE(s.progress.isAuto);
  ASSERT_EQ(s.progress.candidates.size(), 1u);
  EXPECT_TRUE(s.progress.winnerId.empty());
  s.progress.Check("x", "testing", 42);
  EXPECT_EQ(s.progress.candidates[0].check, "testing");
  EXPECT_EQ(s.progress.candidates[0].at, 42);
  s.progress.Check("x", "testing", 99);
  EXPECT_EQ(s.progress.candidates[0].at, 42) << "an unchanged check keeps its time";
  gate.Open();
  ASSERT_TRUE(WaitStatus(Status::kError));
  controller->UpdateProgress(gen, [](Progress& p, std::int64_t) { p.winnerId = "late"; });
  EXPECT_TRUE(controller->State().progress.winnerId.empty()) << "no change once the attempt has ended";
}

}  // namespace
}  // namespace qorv::connection
