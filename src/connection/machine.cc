/*
 * Turns one event and a copy of the tunnel's state into the next state and an ordered list of
 * effects for the caller to carry out. Next hands the copy to a visitor that edits it in place and
 * appends effects, partly through two shared helpers: one begins an attempt, the other begins a
 * stop. Both raise the generation, and results fed back later count when they name the current
 * one, while a loss is matched by session id. Stops and losses take two events: the first asks for
 * the engine to be stopped, the second settles the state.
 */
#include "connection/machine.h"

#include <algorithm>
#include <array>

#include "base/error_codes.h"

namespace qorv::connection {
namespace {

constexpr std::array kNoRetry = {
    codes::kNoLocation,          codes::kConfigRevoked,        codes::kAppSplitEmpty,
    codes::kNoSubscription,      codes::kSessionExpired,       codes::kCoreStartFailed,
    codes::kDisclosureRequired,  codes::kIncompatibleConfig,   codes::kInvalidCredentials,
    codes::kDeviceLimitReached,  codes::kSubscriptionExpired,  codes::kInvalidRoutingDomain,
    codes::kInvalidCustomDnsServer,
};

// Disconnecting counts as live, so a Connect that arrives before Stopped is dropped rather than
// queued.
bool Live(Status s) { return s == Status::kConnecting || s == Status::kConnected || s == Status::kDisconnecting; }

Effect Make(EffectKind kind) { return Effect{.kind = kind}; }

// A new attempt; recovery attempts only while the user still wants the
// tunnel. A recovery keeps the error it follows, so the page can say why.
void StartAttempt(Machine& m, std::vector<Effect>& fx, bool recovery, Stage stage) {
  if (recovery && !m.wanted) return;
  // AttemptDone clears the flag before it retries, so a retry after a failure emits no cancel for
  // the attempt that has just ended.
  if (m.attempt) fx.push_back(Make(EffectKind::kCancelAttempt));
  ++m.gen;
  m.attempt = true;
  m.attemptRecovery = recovery;
  m.status = Status::kConnecting;
  m.stage = stage;
  if (!recovery) m.error.clear();
  fx.push_back(Make(EffectKind::kChanged));
  fx.push_back(Effect{.kind = EffectKind::kStartAttempt,
                      .gen = m.gen,
                      .recovery = recovery,
                      .delay = recovery ? RetryDelay(m.recoveries) : std::chrono::seconds(0)});
}

// The first half of every stop: whatever runs is cancelled and a new
// generation begins; the engine is stopped outside, then Stopped finishes.
void Stop(Machine& m, std::vector<Effect>& fx) {
  fx.push_back(Make(EffectKind::kStopSpeedTest));
  if (m.attempt) fx.push_back(Make(EffectKind::kCancelAttempt));
  m.attempt = false;
  // Raised even when no attempt runs, so a LostStopped still on its way from an earlier loss no
  // longer matches and cannot start a recovery after the stop.
  ++m.gen;
  if (m.session != 0) fx.push_back(Effect{.kind = EffectKind::kCancelSession, .session = m.session});
  m.session = 0;
  m.sessionAuto = false;
  // An error stays visible here and is cleared by Stopped; a machine already disconnected has
  // nothing new to show.
  if (m.status != Status::kDisconnected && m.status != Status::kError) {
    m.status = Status::kDisconnecting;
    m.stage = Stage::kNone;
    fx.push_back(Make(EffectKind::kChanged));
  }
  // Carries the generation raised above, which Stopped must name to be accepted.
  fx.push_back(Effect{.kind = EffectKind::kStopEngine, .gen = m.gen});
}

struct Visitor {
  Machine& m;
  std::vector<Effect>& fx;

  void operator()(const Connect&) {
    if (Live(m.status)) return;
    m.wanted = true;
    m.recoveries = 0;
    m.pausedUntil = WallTime{};
    fx.push_back(Make(EffectKind::kResetKillRelease));
    fx.push_back(Make(EffectKind::kSyncFirewall));
    StartAttempt(m, fx, false, Stage::kPrepare);
  }

  void operator()(const Disconnect&) {
    m.wanted = false;
    Stop(m, fx);
  }

  void operator()(const Shutdown&) { (*this)(Disconnect{}); }

  void operator()(const StopForRestart&) { Stop(m, fx); }

  void operator()(const Stopped& e) {
    if (e.gen != m.gen) return;
    // A stop ends in "disconnected" from any state but a running tunnel,
    // which cannot exist under this generation.
    bool differs = false;
    if (m.status != Status::kConnected) {
      differs = m.status != Status::kDisconnected || m.stage != Stage::kNone || !m.error.empty();
      m.status = Status::kDisconnected;
      m.stage = Stage::kNone;
      m.error.clear();
    }
    // A disconnect of a tunnel that was already down shows nothing new.
    if (differs) fx.push_back(Make(EffectKind::kChanged));
    // Needed even when nothing visible changed, because the stop may have followed a change of
    // wanted, which the firewall state depends on.
    fx.push_back(Make(EffectKind::kSyncFirewall));
  }

  void operator()(const AttemptDone& e) {
    // The generation stays the same after an attempt ends, so the flag is what rejects a second
    // result for the same attempt.
    if (e.gen != m.gen || !m.attempt) {
      // A stop or a newer attempt came first: what this one brought up goes.
      if (e.session != 0) fx.push_back(Effect{.kind = EffectKind::kCancelSession, .session = e.session});
      return;
    }
    m.attempt = false;
    const bool recovery = m.attemptRecovery;
    // Copied before the success branch resets the field, since the restored notification carries
    // the time of the loss.
    const WallTime lostAt = m.lostAt;
    if (e.session != 0) {
      m.status = Status::kConnected;
      m.stage = Stage::kNone;
      m.error.clear();
      m.session = e.session;
      m.sessionAuto = e.sessionAuto;
      m.recoveries = 0;
      m.lostAt = WallTime{};
      fx.push_back(Make(EffectKind::kSyncFirewall));
      if (recovery) fx.push_back(Effect{.kind = EffectKind::kNotifyRestored, .at = lostAt});
      fx.push_back(Make(EffectKind::kChanged));
      return;
    }
    // wanted is left as it is: a cancelled attempt ends without an error, but does not decide what
    // the user wants.
    if (e.cancelled) {
      m.status = Status::kDisconnected;
      m.stage = Stage::kNone;
      m.error.clear();
      fx.push_back(Make(EffectKind::kSyncFirewall));
      fx.push_back(Make(EffectKind::kChanged));
      return;
    }
    if (recovery && m.wanted && !NoRetry(e.code)) {
      // Counted before StartAttempt reads it: the first failed recovery makes it 1, so the next
      // attempt waits RetryDelay(1), which is 2 seconds.
      ++m.recoveries;
      fx.push_back(Effect{.kind = EffectKind::kRecordError, .code = e.code});
      m.error = e.code;
      const bool offline = e.code == codes::kNoNetwork || e.code == codes::kServerUnreachable;
      StartAttempt(m, fx, true, offline ? Stage::kWaitingNetwork : Stage::kReconnecting);
      return;
    }
    // Reached by a failed first attempt, whatever its code, and by a recovery that may not go on.
    // Clearing wanted before the firewall effect lets the sync see that the tunnel is given up.
    m.status = Status::kError;
    m.stage = Stage::kNone;
    m.error = e.code;
    m.wanted = false;
    m.lostAt = WallTime{};
    fx.push_back(Make(EffectKind::kSyncFirewall));
    if (recovery) fx.push_back(Make(EffectKind::kNotifyLost));
    fx.push_back(Effect{.kind = EffectKind::kRecordError, .code = e.code});
    if (e.code == codes::kConfigRevoked || e.code == codes::kSubscriptionExpired) {
      fx.push_back(Effect{.kind = EffectKind::kRefreshAccount, .code = e.code});
    }
    fx.push_back(Make(EffectKind::kChanged));
  }

  void operator()(const StageEntered& e) {
    if (e.gen != m.gen || m.status != Status::kConnecting || e.stage == m.stage) return;
    m.stage = e.stage;
    fx.push_back(Make(EffectKind::kChanged));
  }

  void operator()(const Lost& e) {
    // The zero check matters because m.session is 0 when no session is live, so an event with id 0
    // would otherwise match.
    if (e.session == 0 || e.session != m.session) return;
    const bool wasAuto = m.sessionAuto;
    m.session = 0;
    m.sessionAuto = false;
    fx.push_back(Make(EffectKind::kStopSpeedTest));
    const bool reselect = e.code == codes::kAutoReselect;
    const bool restore = m.wanted && (!e.restoreOff || reselect);
    if (wasAuto && !reselect) fx.push_back(Effect{.kind = EffectKind::kRememberFailedNode, .session = e.session});
    // Without restore the status stays unchanged, with the session already 0, until LostStopped
    // turns it into an error.
    if (restore) {
      m.status = Status::kConnecting;
      m.stage = Stage::kReconnecting;
      m.error = e.code;
    }
    fx.push_back(Effect{.kind = EffectKind::kCancelSession, .session = e.session});
    fx.push_back(Effect{.kind = EffectKind::kRecordError, .code = e.code});
    if (restore) {
      fx.push_back(Make(EffectKind::kSyncFirewall));
      fx.push_back(Make(EffectKind::kChanged));
    }
    // A loss does not raise the generation. If a stop comes in between, it does, and the
    // LostStopped that follows is ignored.
    fx.push_back(
        Effect{.kind = EffectKind::kStopLostEngine, .gen = m.gen, .code = e.code, .restore = restore, .at = e.now});
  }

  void operator()(const LostStopped& e) {
    if (e.gen != m.gen) return;
    if (e.restore) {
      // A zero count gives the first recovery after a loss no delay, whatever earlier recoveries
      // had counted.
      m.recoveries = 0;
      if (m.lostAt == WallTime{}) m.lostAt = e.now;
      StartAttempt(m, fx, true, Stage::kReconnecting);
      return;
    }
    m.status = Status::kError;
    m.stage = Stage::kNone;
    m.error = e.code;
    m.wanted = false;
    fx.push_back(Make(EffectKind::kSyncFirewall));
    fx.push_back(Make(EffectKind::kChanged));
    fx.push_back(Make(EffectKind::kNotifyLost));
  }

  void operator()(const Pause& e) {
    if (m.status != Status::kConnected && m.status != Status::kConnecting) return;
    m.wanted = false;
    Stop(m, fx);
    // Set after Stop, and Stopped leaves it alone, so the pause outlives the disconnect. Connect
    // and CancelPause clear it.
    m.pausedUntil = e.until;
    fx.push_back(Make(EffectKind::kChanged));
    fx.push_back(Effect{.kind = EffectKind::kArmPause, .at = e.until});
  }

  void operator()(const PauseEnded& e) {
    // The end time identifies the pause: a timer armed for a pause since cancelled or replaced by
    // one with another end does nothing.
    if (m.pausedUntil == WallTime{} || m.pausedUntil != e.until) return;
    m.pausedUntil = WallTime{};
    fx.push_back(Make(EffectKind::kConnectAfterPause));
  }

  void operator()(const CancelPause&) {
    m.pausedUntil = WallTime{};
    fx.push_back(Make(EffectKind::kChanged));
  }
};

}  // namespace

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kDisconnected: return "disconnected";
    case Status::kConnecting: return "connecting";
    case Status::kConnected: return "connected";
    case Status::kDisconnecting: return "disconnecting";
    case Status::kError: return "error";
  }
  return "disconnected";
}

std::string_view StageText(Stage s) {
  switch (s) {
    case Stage::kNone: return "";
    case Stage::kPrepare: return "prepare";
    case Stage::kStart: return "start";
    case Stage::kReconnecting: return "reconnecting";
    case Stage::kWaitingNetwork: return "waitingNetwork";
    case Stage::kRace: return "race";
    case Stage::kRaceSlow: return "raceSlow";
    case Stage::kNext: return "next";
    case Stage::kVerify: return "verify";
  }
  return "";
}

std::chrono::seconds RetryDelay(int recoveries) {
  static constexpr std::array<int, 6> kDelays = {2, 5, 10, 20, 30, 60};
  if (recoveries <= 0) return std::chrono::seconds(0);
  // The count is capped at the table size and shifted to an index: 3 gives index 2 and 10 seconds,
  // while 50 is capped to 6, giving index 5 and 60 seconds.
  const auto i = static_cast<std::size_t>(std::min<int>(recoveries, kDelays.size()) - 1);
  return std::chrono::seconds(kDelays[i]);
}

bool NoRetry(std::string_view code) { return std::ranges::find(kNoRetry, code) != kNoRetry.end(); }

Step Next(const Machine& m, const Event& e) {
  Step out{m, {}};
  // The visitor holds references into out, so its edits land in the returned step and the caller's
  // machine stays untouched.
  std::visit(Visitor{out.machine, out.effects}, e);
  return out;
}

}  // namespace qorv::connection
