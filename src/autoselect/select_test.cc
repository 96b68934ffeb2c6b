// One automatic attempt against a scripted engine: the race order, the
// progress record, verification and its fallbacks, and what goes to the
// diagnostics.
#include "autoselect/select.h"

#include <gtest/gtest.h>

#include <mutex>

#include "autoselect/internal.h"
#include "base/error_codes.h"
#include "base/fake_clock.h"
#include "tunnel/fake_engine.h"

namespace qorv::autoselect {
namespace {

using namespace std::chrono_literals;
using connection::Progress;
using selection::Candidate;
using selection::Result;
namespace rc = selection::codes;

// The host is the one part that varies, so configs for different hosts differ in content and not
// just in the candidate's id.
std::string SsConfig(const std::string& host) {
  return R"({"outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":")" + host +
         R"(","port":8388,"method":"aes-256-gcm","password":"pw"}]}},{"tag":"direct","protocol":"freedom"}]})";
}

Candidate Make(const std::string& id) { return {.id = id, .name = "Node " + id, .coreConfig = SsConfig(id + ".example")}; }

// Starts through the fake engine and asks verify, as the controller does.
class TestLaunch : public connection::Launch {
 public:
  explicit TestLaunch(tunnel::FakeEngine& e) : engine_(e) {}
  // The node is noted before verify is called, so a scripted check can read started.back() to
  // learn which node it is checking. When verify refuses, the run is stopped and an error
  // returned, so the engine's stop count shows the dropped nodes.
  qorv::Result<void> Start(const connection::Prepared& p,
                           const std::function<bool(const Token&, const coreconf::Probe&)>& verify) override {
    auto run = engine_.Start(Token(), p.config, p.probe, false);
    if (!run) return std::unexpected(run.error());
    started.push_back(p.autoNode);
    if (verify(Token(), p.probe)) return {};
    (void)engine_.Stop(*run);
    return std::unexpected(Error(codes::kNodeUnreachable));
  }
  std::vector<std::string> started;

 private:
  tunnel::FakeEngine& engine_;
};

// What one attempt runs against; a fixture, or a fresh one per table row.
struct Rig {
  // Sets up an attempt that can succeed: an enabled plan valid for an hour, three candidates in
  // the order a, b, c, and hooks that record what they are given. Tests change in or the engine's
  // script before calling Attempt.
  Rig() {
    in.plan.subscriptionId = "sub";
    in.plan.revision = "r1";
    in.plan.enabled = true;
    in.plan.validUntil = clock.Now() + 1h;
    in.plan.probeUrls = {"https://probe1.qorv.net/p"};
    in.plan.candidates = {Make("a"), Make("b"), Make("c")};
    in.started = clock.Steady();
    in.networkKey = "net-1";
    deps.engine = &engine;
    deps.clock = &clock;
    // Counts the port up from 20001, so no two probes of a rig are equal.
    deps.newProbe = [this]() -> qorv::Result<coreconf::Probe> { return coreconf::Probe{++port, "u", "p"}; };
    deps.setStage = [this](connection::Stage s) {
      std::lock_guard lock(mu);
      stages.push_back(std::string(connection::StageText(s)));
    };
    // The change is applied under mu, since race callbacks may reach this hook from other threads.
    // Each call gets the next number as its time, independent of the fake clock.
    deps.progress = [this](const std::function<void(Progress&, std::int64_t)>& change) {
      std::lock_guard lock(mu);
      change(progress, ++now);
    };
    // Flattens a record to "id:code:phase", for example "a:ok:live", so tests can compare whole
    // lists, order included.
    deps.report = [this](std::int64_t traffic, const api::AutoDiagnosticCandidate& c) {
      std::lock_guard lock(mu);
      reports.push_back(c.locationId + ":" + c.code + ":" + c.phase);
      this->traffic += traffic;
    };
    deps.beforeStart = [this](const std::string& config) {
      std::lock_guard lock(mu);
      started.push_back(config);
    };
    deps.log = [this](bool, const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
  }
  // The hooks capture this, so those of a copy would still write into the original rig.
  Rig(const Rig&) = delete;
  qorv::Result<Chosen> Attempt() { return Select(deps, Token(), in, launch); }
  // Gives "absent" for an id that is not in the progress list, which keeps a missing candidate
  // apart from one with an empty check.
  std::string CheckOf(const std::string& id) {
    for (const auto& c : progress.candidates) {
      if (c.id == id) return c.check;
    }
    return "absent";
  }

  FakeClock clock;
  tunnel::FakeEngine engine;
  TestLaunch launch{engine};
  AttemptInput in;
  SelectDeps deps;
  int port = 20000;
  std::mutex mu;
  std::int64_t now = 0;
  Progress progress;
  std::vector<std::string> stages, reports, logs, started;
  std::int64_t traffic = 0;
};

class SelectTest : public ::testing::Test, public Rig {};

TEST(OrderTest, RemembersWhatWorkedAndRanksTheLostNodeLast) {
  const Candidate a = Make("a"), b = Make("b"), c = Make("c");
  // In the second row c was lost last and b worked here, so the ranks of a, b, c are 1, 0, 2 and
  // the order is b, a, c. The third row gets its first node from the plan's verified fingerprint
  // instead of the last success.
  struct Case {
    std::string failed, last, verified;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {"a", "b", "c"}},
      {"c", selection::Fingerprint(b), "", {"b", "a", "c"}},
      {"a", "", selection::Fingerprint(c), {"c", "b", "a"}},
      // A fingerprint of a changed config under the same id is another node.
      {"", "b:0000", "", {"a", "b", "c"}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> got;
    for (const Candidate& x : Order({a, b, c}, k.failed, k.last, k.verified)) got.push_back(x.id);
    EXPECT_EQ(got, k.want) << "failed=" << k.failed;
  }
}

TEST_F(SelectTest, RacesStartsAndVerifiesTheWinner) {
  std::vector<std::string> raced;
  // Slots follow the race order c, a, b. Slots 0 and 1 start, slot 1 verifies after half a second,
  // slot 0 times out and slot 2 stays silent, so one race covers a winner, a loser and a node that
  // never began.
  engine.SetRace([&](const Token&, const tunnel::RaceSpec& input, const auto& report) {
    raced = input.IDs;
    EXPECT_EQ(input.Slots.size(), 3u);
    EXPECT_EQ(input.URLs, in.plan.probeUrls);
    report(0, {.code = std::string(rc::kStarted)});
    report(1, {.code = std::string(rc::kStarted)});
    clock.Advance(500ms);
    report(1, {.code = std::string(rc::kVerified), .duration = 500ms, .downloaded = 65536});
    report(0, {.code = std::string(rc::kTimeout), .duration = 500ms});
    return 1;
  });
  // Candidate 2 is c, which moves to the front while a and b keep their order.
  in.lastSuccess = selection::Fingerprint(in.plan.candidates[2]);
  auto chosen = Attempt();
  ASSERT_TRUE(chosen) << chosen.error().Text();
  // c worked here before, so it races first; slot 1 is then a.
  EXPECT_EQ(raced, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(chosen->node.id, "a");
  EXPECT_EQ(chosen->prepared.autoNode, "a");
  EXPECT_TRUE(chosen->prepared.isAuto);
  EXPECT_EQ(chosen->prepared.locationName, "Node a");
  EXPECT_EQ(chosen->prepared.probeUrls, in.plan.probeUrls);
  EXPECT_EQ(launch.started, (std::vector<std::string>{"a"}));
  ASSERT_EQ(started.size(), 2u) << "the race core's config and the node's, each before its start";
  EXPECT_NE(started[0].find("inbounds"), std::string::npos);
  EXPECT_EQ(started[1], chosen->prepared.config);
  // A win in the first race and a passed first check leave out the slow race, the next race and a
  // second check.
  EXPECT_EQ(stages, (std::vector<std::string>{"race", "start", "verify"}));
  EXPECT_EQ(CheckOf("a"), "passed");
  EXPECT_EQ(CheckOf("c"), "failed");
  EXPECT_EQ(CheckOf("b"), "stopped") << "never started, the race ended with another winner";
  EXPECT_EQ(progress.winnerId, "a");
  EXPECT_TRUE(progress.verifyingId.empty());
  // Slot 2 never reported, so it is neither logged nor reported.
  EXPECT_EQ(reports, (std::vector<std::string>{"c:timeout:race", "a:ok:race", "a:ok:live"}));
  // The race gives 65536 down and 16384 up for a and nothing for c's timeout. The live check adds
  // 16384 up with no download set, so the sum is 98304.
  EXPECT_EQ(traffic, 65536 + 16384 + 0 + 16384);
}

TEST_F(SelectTest, AWinnerThatCarriesNoDataIsDroppedAndTheNextRaceRuns) {
  int races = 0;
  // Race one has no winner and race two is won by slot 0, which is a. When a has failed both
  // checks it leaves the list, so slot 0 of race three is b.
  engine.SetRace([&](const Token&, const tunnel::RaceSpec&, const auto& report) {
    ++races;
    if (races == 1) {
      report(0, {.code = std::string(rc::kStarted)});
      return -1;  // first race without a winner: a second, slower one
    }
    report(0, {.code = std::string(rc::kVerified)});
    return 0;
  });
  int checks = 0;
  engine.SetCheck([&](const Token&, const coreconf::Probe&, const std::vector<std::string>&, std::chrono::nanoseconds,
                      std::int64_t, bool busyFails) {
    // The checks after a start ask for a busy origin to count as a failure, in contrast to
    // CheckSession.
    EXPECT_TRUE(busyFails);
    ++checks;
    // a fails both checks; b verifies.
    if (launch.started.back() == "a") return Result{.code = std::string(rc::kTimeout)};
    return Result{.code = std::string(rc::kVerified)};
  });
  std::thread mover([&] {
    // a's second check comes a second after its first.
    if (clock.WaitForSleepers(1)) clock.Advance(1s);
  });
  auto chosen = Attempt();
  mover.join();
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(chosen->node.id, "b");
  // Three is also the limit: had b failed as well, the attempt would have ended with an error
  // although c was still left.
  EXPECT_EQ(races, 3);
  EXPECT_EQ(launch.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(engine.Stops().size(), 1u) << "a's core is stopped";
  EXPECT_EQ(stages, (std::vector<std::string>{"race", "raceSlow", "start", "verify", "next", "start", "verify"}));
  EXPECT_EQ(CheckOf("a"), "failed");
  EXPECT_EQ(CheckOf("b"), "passed");
  EXPECT_EQ(checks, 3) << "a: live and live_retry; b: live";
  EXPECT_NE(std::find(reports.begin(), reports.end(), "a:interrupted:race"), reports.end())
      << "a slot that began but never finished a race without a winner is interrupted";
  EXPECT_NE(std::find(reports.begin(), reports.end(), "a:timeout:live_retry"), reports.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "auto: Node a started but carried no data, trying next"), logs.end());
}

TEST(SelectEndTest, EndsWithTheRightCode) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string code;
  } cases[] = {
      {"no winner twice", [](Rig&) {}, std::string(codes::kServerUnreachable)},
      {"race core does not start",
       [](Rig& t) {
         // Slot -1 stands for the race core itself, so no candidate gets a result. The attempt
         // still runs its second race before it gives up.
         t.engine.SetRace([](const Token&, const tunnel::RaceSpec&, const auto& report) {
           report(-1, {.code = std::string(rc::kProbeCoreFailed)});
           return -1;
         });
       },
       std::string(codes::kServerUnreachable)},
      {"tampered download fails at once",
       [](Rig& t) {
         // With a single candidate, its failure empties the list and ends the attempt. The
         // mismatch gets no second check, so nothing sleeps on the clock and no thread has to move
         // it.
         t.in.plan.candidates = {Make("a")};
         t.engine.SetRace([](const Token&, const tunnel::RaceSpec&, const auto&) { return 0; });
         t.engine.SetCheck([](auto&&...) { return Result{.code = std::string(rc::kHashMismatch)}; });
       },
       std::string(codes::kServerUnreachable)},
      {"plan expired", [](Rig& t) { t.in.plan.validUntil = t.clock.Now(); },
       std::string(codes::kAutoReselect)},
      {"no usable candidate",
       [](Rig& t) { t.in.plan.candidates = {{.id = "x", .name = "X", .coreConfig = "{}"}}; },
       std::string(codes::kIncompatibleConfig)},
  };
  // Each row gets its own Rig, since a row may change the plan and the engine's script. The
  // expired row sets the end to exactly now, which already counts as past because the plan must
  // end later than the current time. The last row fails while the race is prepared, before the
  // engine is asked to race.
  for (Case& k : cases) {
    Rig t;
    k.setup(t);
    auto r = t.Attempt();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Code(), k.code) << k.name;
  }
}

TEST_F(SelectTest, BusyOriginOnTheFirstCheckIsCheckedAgain) {
  in.plan.candidates = {Make("a")};
  engine.SetRace([](const Token&, const tunnel::RaceSpec&, const auto&) { return 0; });
  int n = 0;
  // The first check meets a rate limit, which is not final, so verification pauses and checks
  // again. The second result, verified through the backup, is enough for the node to pass.
  engine.SetCheck([&](auto&&...) {
    return Result{.code = std::string(++n == 1 ? rc::kRateLimited : rc::kVerifiedBackup)};
  });
  std::thread mover([&] {
    if (clock.WaitForSleepers(1)) clock.Advance(1s);
  });
  auto chosen = Attempt();
  mover.join();
  ASSERT_TRUE(chosen);
  // The phase shows that the second check decided, and the code keeps the backup result apart from
  // a plain "ok".
  EXPECT_EQ(reports.back(), "a:backup_ok:live_retry");
}

TEST(CheckSessionTest, BusyGivesNoVerdict) {
  tunnel::FakeEngine engine;
  struct Case {
    std::string_view code;
    std::optional<bool> want;
  } cases[] = {{rc::kVerified, true},      {rc::kVerifiedBackup, true}, {rc::kRateLimited, std::nullopt},
               {rc::kOriginUnavailable, std::nullopt}, {rc::kTimeout, false}, {rc::kHashMismatch, false}};
  // Both verified codes give true, the two busy codes give no value, and a timeout or a hash
  // mismatch gives false. A caller must tell the empty result from false, as it says nothing about
  // the session.
  for (const Case& k : cases) {
    engine.SetCheck([&](const Token&, const coreconf::Probe&, const std::vector<std::string>&,
                        std::chrono::nanoseconds limit, std::int64_t size, bool busyFails) {
      // Fixes the parameters of the session check: a longer limit than either check after a start,
      // half their size, and busy reported as such.
      EXPECT_EQ(limit, 5s);
      EXPECT_EQ(size, 65536);
      EXPECT_FALSE(busyFails);
      return Result{.code = std::string(k.code)};
    });
    EXPECT_EQ(CheckSession(engine, Token(), {}, {"https://x"}), k.want) << k.code;
  }
}

}  // namespace
}  // namespace qorv::autoselect
