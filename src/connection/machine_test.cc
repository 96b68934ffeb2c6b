// The lifecycle's transitions as tables: a machine, an event, and the
// machine and effects that must follow.
#include <gtest/gtest.h>

#include "connection/machine.h"

namespace qorv::connection {
namespace {

using namespace std::chrono_literals;
using K = EffectKind;

// A fixed time keeps the tests free of a real clock. It must differ from WallTime{}, which the
// machine reads as "not lost" and "not paused".
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

// Generation 0 with nothing running, so Stopped{0} is a current result for this machine.
Machine Disconnected() { return Machine{}; }
// An attempt of generation 4 is running: events naming 4 are current and those naming 3 are stale.
// For a recovery, the stage and the kept error match what a loss followed by LostStopped leaves
// behind.
Machine Connecting(bool recovery = false, int recoveries = 0) {
  Machine m;
  m.status = Status::kConnecting;
  m.stage = recovery ? Stage::kReconnecting : Stage::kPrepare;
  m.wanted = true;
  m.gen = 4;
  m.attempt = true;
  m.attemptRecovery = recovery;
  m.recoveries = recoveries;
  if (recovery) m.error = "core_stopped";
  return m;
}
// Session 7 is live and no attempt runs, as after a successful AttemptDone. A Lost must name 7 to
// have any effect, and isAuto decides whether that loss also marks the node.
Machine Connected(bool isAuto = false) {
  Machine m;
  m.status = Status::kConnected;
  m.wanted = true;
  m.gen = 4;
  m.session = 7;
  m.sessionAuto = isAuto;
  return m;
}
// wanted stays false, as the machine leaves it after a final failure. The generation is 4, so
// Stopped{4} is accepted.
Machine Failed(std::string code) {
  Machine m;
  m.status = Status::kError;
  m.error = std::move(code);
  m.gen = 4;
  return m;
}

// Keeps the order of the effects and drops their payloads, so a table row can state the sequence
// without spelling out generations, codes or times.
std::vector<K> Kinds(const std::vector<Effect>& fx) {
  std::vector<K> out;
  for (const Effect& e : fx) out.push_back(e.kind);
  return out;
}

// Returns the first effect of the kind, or null when there is none. The pointer refers into the
// given vector, so it must not be used after the Step that owns the vector is assigned again.
const Effect* Find(const std::vector<Effect>& fx, K kind) {
  for (const Effect& e : fx) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// Each row runs one event against a hand-built machine, so rows do not depend on each other or on
// their order. Payloads and counters are left to the tests below.
TEST(Machine, Transitions) {
  // from and event are the input; the fields after them are what the step must give. The effects
  // are listed in the order the controller would carry them out, so swapping two pushes in the
  // machine fails a row.
  struct Case {
    const char* name;
    Machine from;
    Event event;
    Status status;
    Stage stage;
    std::string error;
    bool wanted;
    std::vector<K> effects;
  };
  const Case cases[] = {
      {"connect from disconnected", Disconnected(), Connect{}, Status::kConnecting, Stage::kPrepare, "", true,
       {K::kResetKillRelease, K::kSyncFirewall, K::kChanged, K::kStartAttempt}},
      {"connect from error clears the error", Failed("no_network"), Connect{}, Status::kConnecting, Stage::kPrepare,
       "", true, {K::kResetKillRelease, K::kSyncFirewall, K::kChanged, K::kStartAttempt}},
      {"connect while connecting does nothing", Connecting(), Connect{}, Status::kConnecting, Stage::kPrepare, "",
       true, {}},
      {"connect while connected does nothing", Connected(), Connect{}, Status::kConnected, Stage::kNone, "", true, {}},
      {"user's attempt succeeds", Connecting(), AttemptDone{.gen = 4, .session = 9}, Status::kConnected,
       Stage::kNone, "", true, {K::kSyncFirewall, K::kChanged}},
      {"recovery succeeds and says restored", Connecting(true), AttemptDone{.gen = 4, .session = 9},
       Status::kConnected, Stage::kNone, "", true, {K::kSyncFirewall, K::kNotifyRestored, K::kChanged}},
      {"user's attempt fails: error, never retried", Connecting(), AttemptDone{.gen = 4, .code = "no_network"},
       Status::kError, Stage::kNone, "no_network", false, {K::kSyncFirewall, K::kRecordError, K::kChanged}},
      {"revoked config refreshes the account", Connecting(), AttemptDone{.gen = 4, .code = "config_revoked"},
       Status::kError, Stage::kNone, "config_revoked", false,
       {K::kSyncFirewall, K::kRecordError, K::kRefreshAccount, K::kChanged}},
      {"recovery without network waits for it", Connecting(true, 0), AttemptDone{.gen = 4, .code = "no_network"},
       Status::kConnecting, Stage::kWaitingNetwork, "no_network", true,
       {K::kRecordError, K::kChanged, K::kStartAttempt}},
      {"recovery with an unreachable service waits for the network", Connecting(true, 2),
       AttemptDone{.gen = 4, .code = "server_unreachable"}, Status::kConnecting, Stage::kWaitingNetwork,
       "server_unreachable", true, {K::kRecordError, K::kChanged, K::kStartAttempt}},
      {"recovery with another retryable failure", Connecting(true, 1),
       AttemptDone{.gen = 4, .code = "node_unreachable"}, Status::kConnecting, Stage::kReconnecting,
       "node_unreachable", true, {K::kRecordError, K::kChanged, K::kStartAttempt}},
      {"recovery gives up on a core that cannot start", Connecting(true, 3),
       AttemptDone{.gen = 4, .code = "core_start_failed"}, Status::kError, Stage::kNone, "core_start_failed", false,
       {K::kSyncFirewall, K::kNotifyLost, K::kRecordError, K::kChanged}},
      {"shut down while connecting", Connecting(), AttemptDone{.gen = 4, .code = "cancelled", .cancelled = true},
       Status::kDisconnected, Stage::kNone, "", true, {K::kSyncFirewall, K::kChanged}},
      {"a late result of an older attempt is thrown away with its session", Connecting(),
       AttemptDone{.gen = 3, .session = 9}, Status::kConnecting, Stage::kPrepare, "", true, {K::kCancelSession}},
      {"a late failure of an older attempt changes nothing", Connecting(), AttemptDone{.gen = 3, .code = "no_network"},
       Status::kConnecting, Stage::kPrepare, "", true, {}},
      {"disconnect while connected", Connected(), Disconnect{}, Status::kDisconnecting, Stage::kNone, "", false,
       {K::kStopSpeedTest, K::kCancelSession, K::kChanged, K::kStopEngine}},
      {"disconnect while connecting", Connecting(), Disconnect{}, Status::kDisconnecting, Stage::kNone, "", false,
       {K::kStopSpeedTest, K::kCancelAttempt, K::kChanged, K::kStopEngine}},
      {"disconnect from error keeps it until the engine stopped", Failed("no_network"), Disconnect{}, Status::kError,
       Stage::kNone, "no_network", false, {K::kStopSpeedTest, K::kStopEngine}},
      {"the stop finishes in disconnected", [] {
         // The state a Disconnect leaves behind for Connected(): the session is gone, wanted is
         // off, and the generation has gone from 4 to 5, which is why the event below names 5.
         Machine m = Connected();
         m.status = Status::kDisconnecting;
         m.session = 0;
         m.wanted = false;
         m.gen = 5;
         return m;
       }(),
       Stopped{5}, Status::kDisconnected, Stage::kNone, "", false, {K::kChanged, K::kSyncFirewall}},
      {"error then stop ends disconnected", Failed("no_network"), Stopped{4}, Status::kDisconnected, Stage::kNone, "",
       false, {K::kChanged, K::kSyncFirewall}},
      {"disconnect while disconnected stops whatever runs", Disconnected(), Disconnect{}, Status::kDisconnected,
       Stage::kNone, "", false, {K::kStopSpeedTest, K::kStopEngine}},
      {"and its end shows nothing new", Disconnected(), Stopped{0}, Status::kDisconnected, Stage::kNone, "", false,
       {K::kSyncFirewall}},
      {"a stop overtaken by a new connect changes nothing", Connecting(), Stopped{3}, Status::kConnecting,
       Stage::kPrepare, "", true, {}},
      {"restart keeps wanted", Connected(), StopForRestart{}, Status::kDisconnecting, Stage::kNone, "", true,
       {K::kStopSpeedTest, K::kCancelSession, K::kChanged, K::kStopEngine}},
      {"loss with restore reconnects", Connected(), Lost{.session = 7, .code = "core_stopped", .now = kNow},
       Status::kConnecting, Stage::kReconnecting, "core_stopped", true,
       {K::kStopSpeedTest, K::kCancelSession, K::kRecordError, K::kSyncFirewall, K::kChanged, K::kStopLostEngine}},
      {"loss with restore off stays until the engine stopped", Connected(),
       Lost{.session = 7, .code = "core_stopped", .restoreOff = true, .now = kNow}, Status::kConnected, Stage::kNone,
       "", true, {K::kStopSpeedTest, K::kCancelSession, K::kRecordError, K::kStopLostEngine}},
      {"re-selection restores even with restore off", Connected(true),
       Lost{.session = 7, .code = "auto_reselect", .restoreOff = true, .now = kNow}, Status::kConnecting,
       Stage::kReconnecting, "auto_reselect", true,
       {K::kStopSpeedTest, K::kCancelSession, K::kRecordError, K::kSyncFirewall, K::kChanged, K::kStopLostEngine}},
      {"an automatic session's loss marks its node", Connected(true),
       Lost{.session = 7, .code = "node_unreachable", .now = kNow}, Status::kConnecting, Stage::kReconnecting,
       "node_unreachable", true,
       {K::kStopSpeedTest, K::kRememberFailedNode, K::kCancelSession, K::kRecordError, K::kSyncFirewall, K::kChanged,
        K::kStopLostEngine}},
      {"a late loss of an older session changes nothing", Connected(), Lost{.session = 6, .code = "core_stopped"},
       Status::kConnected, Stage::kNone, "", true, {}},
      {"after the lost engine stopped: immediate recovery", [] {
         // The state between Lost and LostStopped: already shown as reconnecting, with no session
         // and no attempt yet. The generation is still 4, because the loss itself does not raise
         // it.
         Machine m = Connected();
         m.status = Status::kConnecting;
         m.stage = Stage::kReconnecting;
         m.error = "core_stopped";
         m.session = 0;
         // A count left over from earlier recoveries. LostStopped sets it to 0 before the new
         // attempt is made; kept at 3, it would mean a wait of 10 seconds.
         m.recoveries = 3;
         return m;
       }(),
       LostStopped{.gen = 4, .restore = true, .code = "core_stopped", .now = kNow}, Status::kConnecting,
       Stage::kReconnecting, "core_stopped", true, {K::kChanged, K::kStartAttempt}},
      {"after the lost engine stopped without restore: error", [] {
         // With restore off, a loss clears the session but leaves the status connected, so this
         // odd pair is what LostStopped meets before it turns the machine into an error.
         Machine m = Connected();
         m.session = 0;
         return m;
       }(),
       LostStopped{.gen = 4, .restore = false, .code = "core_stopped", .now = kNow}, Status::kError, Stage::kNone,
       "core_stopped", false, {K::kSyncFirewall, K::kChanged, K::kNotifyLost}},
      {"a lost engine's stop overtaken by the user changes nothing", Disconnected(),
       LostStopped{.gen = 3, .restore = true, .code = "core_stopped"}, Status::kDisconnected, Stage::kNone, "", false,
       {}},
      {"stage of the current attempt", Connecting(), StageEntered{4, Stage::kStart}, Status::kConnecting,
       Stage::kStart, "", true, {K::kChanged}},
      {"the same stage again is no change", Connecting(), StageEntered{4, Stage::kPrepare}, Status::kConnecting,
       Stage::kPrepare, "", true, {}},
      {"stage of an older attempt is ignored", Connecting(), StageEntered{3, Stage::kStart}, Status::kConnecting,
       Stage::kPrepare, "", true, {}},
      {"pause while connected stops", Connected(), Pause{kNow + 5min}, Status::kDisconnecting, Stage::kNone, "", false,
       {K::kStopSpeedTest, K::kCancelSession, K::kChanged, K::kStopEngine, K::kChanged, K::kArmPause}},
      {"pause while disconnected does nothing", Disconnected(), Pause{kNow + 5min}, Status::kDisconnected,
       Stage::kNone, "", false, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure in this pass, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const Step s = Next(c.from, c.event);
    EXPECT_EQ(s.machine.status, c.status);
    EXPECT_EQ(s.machine.stage, c.stage);
    EXPECT_EQ(s.machine.error, c.error);
    EXPECT_EQ(s.machine.wanted, c.wanted);
    // Vector equality checks number and order as well as kinds, so an extra or a missing effect
    // fails too.
    EXPECT_EQ(Kinds(s.effects), c.effects);
  }
}

// Follows machines through several steps, feeding each result into the next, to check what the
// table leaves out: generations, the recovery count, delays and the time of the loss.
TEST(Machine, GenerationsAndRecoveries) {
  // Every new attempt and every stop takes a new generation; the attempt
  // effect names it.
  Step s = Next(Disconnected(), Connect{});
  const Effect* start = Find(s.effects, K::kStartAttempt);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->gen, s.machine.gen);
  EXPECT_FALSE(start->recovery);
  EXPECT_EQ(start->delay, 0s);
  // Copied out because s is assigned again on the next line, which also ends the use of the start
  // pointer found above.
  const std::uint64_t attemptGen = s.machine.gen;
  s = Next(s.machine, Disconnect{});
  // From a fresh machine the connect takes generation 1 and the disconnect 2, so a result of the
  // cancelled attempt would be stale.
  EXPECT_GT(s.machine.gen, attemptGen);
  // The stop effect must name the new generation; with the old one, the Stopped fed back for it
  // would be thrown away and the machine would stay in disconnecting.
  EXPECT_EQ(Find(s.effects, K::kStopEngine)->gen, s.machine.gen);
  EXPECT_FALSE(s.machine.attempt);

  // A retryable failure of a recovery counts and delays the next one.
  Machine m = Connecting(true, 0);
  // Eight rounds go past the six entries of the delay table, so rounds 7 and 8 check that the wait
  // stays at 60 seconds. The generation climbs from 4 to 12 on the way.
  for (int n = 1; n <= 8; ++n) {
    s = Next(m, AttemptDone{.gen = m.gen, .code = "node_unreachable"});
    EXPECT_EQ(s.machine.recoveries, n);
    start = Find(s.effects, K::kStartAttempt);
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->recovery);
    EXPECT_EQ(start->delay, RetryDelay(n));
    // m is still the machine before this step, so the new attempt must be exactly one generation
    // later.
    EXPECT_EQ(start->gen, m.gen + 1);
    // Carrying the result over lets the count grow, and the next AttemptDone must name the
    // generation just taken.
    m = s.machine;
  }
  // A success resets the count and clears the loss time.
  m.lostAt = kNow;
  // m comes out of the loop with eight recoveries counted and a recovery running, so this success
  // has something to reset and also sends the restored notification.
  s = Next(m, AttemptDone{.gen = m.gen, .session = 3});
  EXPECT_EQ(s.machine.recoveries, 0);
  EXPECT_EQ(s.machine.lostAt, WallTime{});
  // The effect still carries the time although the machine's own field is already zero, which
  // holds as long as the value is copied before the reset.
  EXPECT_EQ(Find(s.effects, K::kNotifyRestored)->at, kNow);

  // A loss notes when it happened, once: a second loss during the recovery
  // keeps the first time for the "restored" notification.
  Machine lostOnce = Connected();
  // Stands for a loss 30 seconds earlier whose time has not been cleared by a successful attempt.
  lostOnce.lostAt = kNow - 30s;
  // Lost passes its time on in the stop effect and does not write lostAt; the field is set when
  // LostStopped arrives, and then if it is still zero.
  s = Next(lostOnce, Lost{.session = 7, .code = "core_stopped", .now = kNow});
  s = Next(s.machine, LostStopped{.gen = s.machine.gen, .restore = true, .code = "core_stopped", .now = kNow});
  EXPECT_EQ(s.machine.lostAt, kNow - 30s);
  EXPECT_EQ(Find(s.effects, K::kStartAttempt)->delay, 0s) << "the first recovery after a loss waits for nothing";
}

TEST(Machine, RetryDelays) {
  // Pairs of recovery count and seconds. They cover zero, each entry of the delay table, the first
  // count past its end, and a far larger one that must be capped rather than read out of bounds.
  const std::pair<int, int> table[] = {{0, 0}, {1, 2}, {2, 5}, {3, 10}, {4, 20}, {5, 30}, {6, 60}, {7, 60}, {50, 60}};
  for (auto [n, seconds] : table) EXPECT_EQ(RetryDelay(n), std::chrono::seconds(seconds)) << n;
}

TEST(Machine, NoRetryList) {
  // Written as literal strings rather than the shared constants, so changing the text of a code
  // also shows up here.
  for (const char* code : {"no_location", "config_revoked", "app_split_empty", "no_subscription", "session_expired",
                           "core_start_failed", "disclosure_required", "incompatible_config", "invalid_credentials",
                           "device_limit_reached", "subscription_expired", "invalid_routing_domain",
                           "invalid_custom_dns_server"}) {
    EXPECT_TRUE(NoRetry(code)) << code;
  }
  // Failures that a recovery may try again after, among them the two that put it in the
  // waiting-for-network stage. auto_reselect must stay out of the list, as it is the code of a
  // loss that asks for a new attempt.
  for (const char* code : {"no_network", "server_unreachable", "node_unreachable", "core_stopped", "server_failure",
                           "too_many_attempts", "auto_reselect", ""}) {
    EXPECT_FALSE(NoRetry(code)) << code;
  }
}

// Walks one pause from a live tunnel to its end, then branches from the same paused machine. Next
// does not alter its input, so paused can be reused for each branch.
TEST(Machine, PauseEndsOnlyWhenStillTheSame) {
  // The pause runs the normal stop, so the generation goes from 4 to 5 and the machine is
  // disconnecting until the Stopped below.
  Step s = Next(Connected(), Pause{kNow + 5min});
  ASSERT_EQ(Find(s.effects, K::kArmPause)->at, kNow + 5min);
  EXPECT_EQ(s.machine.pausedUntil, kNow + 5min);
  Machine paused = Next(s.machine, Stopped{s.machine.gen}).machine;
  EXPECT_EQ(paused.status, Status::kDisconnected);
  EXPECT_EQ(paused.pausedUntil, kNow + 5min) << "the pause shows after the tunnel is down";

  // A second pause while paused does nothing: the tunnel is already down.
  EXPECT_EQ(Next(paused, Pause{kNow + 60min}).machine.pausedUntil, kNow + 5min);

  // The end of a pause asks the controller to connect rather than starting an attempt itself, so
  // the effect list holds that one request and the machine stays disconnected.
  Step ended = Next(paused, PauseEnded{kNow + 5min});
  EXPECT_EQ(Kinds(ended.effects), std::vector<K>{K::kConnectAfterPause});
  EXPECT_EQ(ended.machine.pausedUntil, WallTime{});

  Machine cancelled = Next(paused, CancelPause{}).machine;
  EXPECT_EQ(cancelled.pausedUntil, WallTime{});
  // The timer of a cancelled pause still fires. pausedUntil is zero by then, so the event is
  // ignored.
  EXPECT_TRUE(Next(cancelled, PauseEnded{kNow + 5min}).effects.empty()) << "a cancelled pause still connected";
  // The pause here ends at five minutes, so a timer naming six belongs to some other pause and
  // must not connect.
  EXPECT_TRUE(Next(paused, PauseEnded{kNow + 6min}).effects.empty()) << "a replaced pause's timer connected";

  // A connect by hand during the pause ends it.
  EXPECT_EQ(Next(paused, Connect{}).machine.pausedUntil, WallTime{});
}

}  // namespace
}  // namespace qorv::connection
