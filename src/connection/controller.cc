/*
 * Runs a tunnel connection as a state machine. Events go through feed, which computes the
 * transition under mu_ and carries out its effects after the lock is left; attempts, session
 * monitors and the engine watcher run as spawned tasks and report back as further events. A
 * generation number ties an attempt to the state that asked for it, so late results can be
 * recognised. engineMu_ covers starting and stopping the engine and is taken before mu_ wherever
 * both are held. Tasks hold shared_from_this, so a shared_ptr must own the controller.
 */
#include "connection/controller.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "base/error_codes.h"

namespace qorv::connection {

using namespace std::chrono_literals;

namespace {

// The bytes that prove the node: the core's count when it can give one.
std::pair<std::uint64_t, std::uint64_t> NodeBytes(const tunnel::CounterReading& c) {
  if (c.nodeKnown) return {c.nodeRx, c.nodeTx};
  return {c.rx, c.tx};
}

}  // namespace

// Allows the probe 5 s, or less when the caller's token ends sooner. The answer is true or false;
// the empty result, which monitor logs as a busy origin, does not come from here.
CheckResult ProbeCheck(tunnel::Engine& engine, const Token& token, const coreconf::Probe& probe) {
  CancelSource limit = CancelSource::WithTimeout(token, 5s);
  return engine.ProbeNode(limit.GetToken(), probe).has_value();
}

// One live tunnel: what the monitor measures and what the View shows.
struct Controller::SessionRec {
  std::uint64_t id = 0;
  std::uint64_t gen = 0;
  // Compared with the run in an engine exit report, so that the end of another run is not taken
  // for the loss of this session.
  tunnel::RunId run = 0;
  Prepared prepared;
  WallTime started{};
  // Shared, so that a Pending can cancel the session after its record has left the map.
  std::shared_ptr<CancelSource> cancel;
  std::uint64_t rx0 = 0, tx0 = 0;          // tunnel counters at start
  bool fromCore = false;                    // whose counters rx0 and tx0 are
  std::uint64_t rxBase = 0, txBase = 0;     // shown before the counters' source changed
  std::uint64_t nodeRx0 = 0, nodeTx0 = 0;  // node counters at start
  // Written by monitor and copied by State, both under mu_.
  Counters counters;
};

void Progress::Check(const std::string& id, std::string_view check, std::int64_t at) {
  for (CandidateCheck& c : candidates) {
    // An unchanged check is skipped, so its time stays that of the last real change.
    if (c.id != id || c.check == check) continue;
    c.check = std::string(check);
    c.at = at;
  }
}

// What one transition asks of the world. Cancellations and new tokens are
// taken under the lock, so that the effects see the state they were made
// for; they run after it is left.
struct Controller::Pending {
  std::vector<Effect> effects;
  std::vector<std::shared_ptr<CancelSource>> cancels;
  std::map<std::uint64_t, Token> attemptTokens;  // by generation
  std::string locationName;                      // for a "restored" notification
  std::string failedNode;                        // of a lost automatic session
};

// Starts a chosen node for one attempt; see Launch.
class Controller::Launcher : public Launch {
 public:
  Launcher(Controller& c, std::uint64_t gen, Token token) : c_(c), gen_(gen), token_(std::move(token)) {}

  // Holds engineMu_ through start and verification, so a stop waits until the outcome is in
  // engineRun_. A node that fails is stopped before returning, which leaves the engine free for
  // the next candidate.
  Result<void> Start(const Prepared& prepared,
                     const std::function<bool(const Token&, const coreconf::Probe&)>& verify) override {
    std::lock_guard engine(c_.engineMu_);
    // An attempt overtaken by a newer generation fails here too: Err() gives "cancelled" even on a
    // token that is not cancelled yet.
    if (!current() || token_.Cancelled()) return std::unexpected(token_.Err());
    auto run = c_.startEngine(token_, prepared, false);
    if (!run) return std::unexpected(run.error());
    c_.engineRun_ = *run;
    // The state can move on while the node is being verified, so the generation is checked again
    // before the run is kept.
    if (verify(token_, prepared.probe) && current()) {
      run_ = *run;
      return {};
    }
    (void)c_.deps_.engine->Stop(*run);
    c_.engineRun_ = 0;
    if (token_.Cancelled()) return std::unexpected(token_.Err());
    return std::unexpected(Error(codes::kNodeUnreachable));
  }

  // The run a successful Start left running; 0 when none.
  tunnel::RunId run() const { return run_; }

 private:
  // Takes mu_, so it must not be called with that lock held.
  bool current() const {
    std::lock_guard lock(c_.mu_);
    return c_.m_.gen == gen_ && c_.m_.attempt;
  }

  Controller& c_;
  const std::uint64_t gen_;
  const Token token_;
  tunnel::RunId run_ = 0;
};

// clock_ is chosen from the member deps_, because the parameter has been moved from by then; this
// needs deps_ to be initialised first.
Controller::Controller(Deps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {}

Controller::~Controller() = default;

std::int64_t Controller::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

void Controller::markStage(Stage stage) {
  const std::string text(StageText(stage));
  auto& stages = progress_.stages;
  if (text.empty() || (!stages.empty() && stages.back().stage == text)) return;
  stages.push_back({text, nowMs()});
}

// Needs mu_ held. It does the part of each effect that touches the controller's state and leaves
// the calls to the outside for run, to which the caller must hand the result once its locks are
// released.
Controller::Pending Controller::applyLocked(const Event& e) {
  const Stage before = m_.stage;
  const std::uint64_t genBefore = m_.gen;
  Step step = Next(m_, e);
  m_ = step.machine;
  Pending p;
  for (const Effect& fx : step.effects) {
    switch (fx.kind) {
      case EffectKind::kCancelAttempt:
        // Moved out and not just dropped: the last owner of a CancelSource cancels in its
        // destructor, and the token's callbacks would then run under mu_.
        if (attemptCancel_) p.cancels.push_back(std::move(attemptCancel_));
        attemptCancel_.reset();
        break;
      case EffectKind::kCancelSession:
        if (auto it = sessions_.find(fx.session); it != sessions_.end()) {
          p.cancels.push_back(it->second->cancel);
          // The monitor holds its own reference to the record, so erasing it here does not pull it
          // from under that task.
          sessions_.erase(it);
        }
        break;
      case EffectKind::kStartAttempt: {
        attemptCancel_ = std::make_shared<CancelSource>(deps_.lifetime);
        p.attemptTokens[fx.gen] = attemptCancel_->GetToken();
        // Every attempt's progress begins with "prepare", then its own stage.
        progress_ = Progress{};
        progress_.stages.push_back({std::string(StageText(Stage::kPrepare)), nowMs()});
        markStage(m_.stage);
        break;
      }
      case EffectKind::kNotifyRestored:
        if (auto it = sessions_.find(m_.session); it != sessions_.end()) {
          p.locationName = it->second->prepared.locationName;
        }
        break;
      case EffectKind::kRememberFailedNode:
        // Read before the session's record goes with kCancelSession.
        if (auto it = sessions_.find(fx.session); it != sessions_.end()) {
          p.failedNode = it->second->prepared.autoNode;
        }
        break;
      default:
        break;
    }
  }
  // Adds stages within one generation. A new attempt has had its first marks from kStartAttempt,
  // on fresh progress.
  if (m_.gen == genBefore && m_.stage != before && m_.status == Status::kConnecting) markStage(m_.stage);
  p.effects = std::move(step.effects);
  return p;
}

// The caller must hold neither lock: this takes mu_, and the effects may take engineMu_. A feed
// made from within run finishes its whole transition before the outer effects go on.
void Controller::feed(const Event& e) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    p = applyLocked(e);
  }
  run(std::move(p));
}

void Controller::stopEngine() {
  std::lock_guard engine(engineMu_);
  if (engineRun_ != 0) (void)deps_.engine->Stop(engineRun_);
  engineRun_ = 0;
}

void Controller::run(Pending p) {
  // Comes before the effects because a start in progress holds engineMu_; with its token cancelled
  // it can give up, where kStopEngine would otherwise wait out the retries.
  for (auto& c : p.cancels) c->Cancel();
  auto self = shared_from_this();
  for (const Effect& fx : p.effects) {
    switch (fx.kind) {
      case EffectKind::kChanged:
        if (deps_.changed) deps_.changed();
        break;
      case EffectKind::kSyncFirewall:
        if (deps_.syncFirewall) deps_.syncFirewall();
        break;
      case EffectKind::kResetKillRelease:
        if (deps_.resetKillRelease) deps_.resetKillRelease();
        break;
      case EffectKind::kStopSpeedTest:
        if (deps_.stopSpeedTest) deps_.stopSpeedTest();
        break;
      case EffectKind::kCancelAttempt:
      case EffectKind::kCancelSession:
        break;  // done above
      case EffectKind::kStopEngine:
        stopEngine();
        feed(Stopped{fx.gen});
        break;
      case EffectKind::kStopLostEngine: {
        {
          // Held over both the check and the stop, so no newer attempt can start its engine
          // between the two.
          std::lock_guard engine(engineMu_);
          bool current;
          {
            std::lock_guard lock(mu_);
            current = m_.gen == fx.gen;
          }
          // A newer attempt or a stop came in meanwhile: what runs now is
          // theirs.
          if (current && engineRun_ != 0) {
            (void)deps_.engine->Stop(engineRun_);
            engineRun_ = 0;
          }
        }
        // Sent even when nothing was stopped, with the generation of the loss it answers.
        feed(LostStopped{fx.gen, fx.restore, fx.code, fx.at});
        break;
      }
      case EffectKind::kStartAttempt: {
        auto it = p.attemptTokens.find(fx.gen);
        if (it == p.attemptTokens.end()) break;
        Token token = it->second;
        const bool started = deps_.spawn([self, gen = fx.gen, recovery = fx.recovery, delay = fx.delay, token] {
          self->attempt(gen, recovery, delay, token);
        });
        // No task will report the end of this attempt, so it is reported here as cancelled.
        if (!started) feed(AttemptDone{.gen = fx.gen, .code = std::string(codes::kUnknown), .cancelled = true});
        break;
      }
      case EffectKind::kRecordError:
        if (deps_.recordError) deps_.recordError(fx.code);
        break;
      case EffectKind::kRefreshAccount:
        if (deps_.refreshAccount) deps_.refreshAccount(fx.code);
        break;
      case EffectKind::kNotifyLost:
        if (deps_.notifyLost) deps_.notifyLost();
        break;
      case EffectKind::kNotifyRestored:
        if (deps_.notifyRestored) deps_.notifyRestored(fx.at, p.locationName);
        break;
      case EffectKind::kArmPause: {
        const WallTime until = fx.at;
        const auto left = until - clock_.Now();
        // Turns the wall-clock end into a steady one: an end 10 min ahead wakes 10 min from now,
        // whatever is done to the wall clock meanwhile. An end already past gives a negative rest
        // and a wake behind the present.
        const SteadyTime wake = clock_.Steady() + std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        deps_.spawn([self, until, wake] {
          if (self->clock_.SleepUntil(self->deps_.lifetime, wake)) return;
          // Carries the end time it was armed for, which tells this pause from a later one.
          self->feed(PauseEnded{until});
        });
        break;
      }
      case EffectKind::kConnectAfterPause:
        if (deps_.connectAfterPause) deps_.connectAfterPause();
        break;
      case EffectKind::kRememberFailedNode:
        if (!p.failedNode.empty() && deps_.rememberFailedNode) deps_.rememberFailedNode(p.failedNode);
        break;
    }
  }
}

void Controller::Start() {
  if (!deps_.engine) return;
  auto self = shared_from_this();
  deps_.spawn([self] { self->watchEngine(); });
}

void Controller::Connect() { feed(connection::Connect{}); }

void Controller::Disconnect() { feed(connection::Disconnect{}); }

void Controller::StopForRestart() { feed(connection::StopForRestart{}); }

bool Controller::Pause(WallTime until) {
  {
    // The lock covers just the status check and is released before feed, which takes mu_ itself.
    std::lock_guard lock(mu_);
    if (m_.status != Status::kConnected && m_.status != Status::kConnecting) return false;
  }
  feed(connection::Pause{until});
  return true;
}

void Controller::CancelPause() { feed(connection::CancelPause{}); }

void Controller::SetStage(std::uint64_t gen, Stage stage) { feed(StageEntered{gen, stage}); }

void Controller::Lose(std::uint64_t session, const std::string& code) { lost(session, code); }

// Does nothing for an attempt that is no longer the current one. change runs under mu_, so it must
// not call back into the controller; the changed notice goes out after the lock.
void Controller::UpdateProgress(std::uint64_t gen, const std::function<void(Progress&, std::int64_t)>& change) {
  {
    std::lock_guard lock(mu_);
    if (m_.gen != gen || !m_.attempt || m_.status != Status::kConnecting) return;
    change(progress_, nowMs());
  }
  if (deps_.changed) deps_.changed();
}

Snapshot Controller::State() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.status = m_.status;
  s.stage = m_.stage;
  s.error = m_.error;
  s.wanted = m_.wanted;
  s.pausedUntil = m_.pausedUntil;
  // Session 0 means none. The fields are copied under one lock, so status, session and counters
  // belong to the same moment.
  if (auto it = sessions_.find(m_.session); m_.session != 0 && it != sessions_.end()) {
    const SessionRec& r = *it->second;
    s.hasSession = true;
    s.session = m_.session;
    s.since = r.started;
    s.locationName = r.prepared.locationName;
    s.transport = r.prepared.transport;
    s.dns = r.prepared.dns;
    s.settingsHash = r.prepared.settingsHash;
    s.isAuto = r.prepared.isAuto;
    s.locationCode = r.prepared.locationCode;
    s.locationFlag = r.prepared.locationFlag;
    if (!r.prepared.autoNode.empty()) s.autoSubscription = r.prepared.autoSubscription;
    s.counters = r.counters;
    s.probe = r.prepared.probe;
  }
  if (m_.status == Status::kConnecting) s.progress = progress_;
  return s;
}

std::uint64_t Controller::Session() const {
  std::lock_guard lock(mu_);
  return m_.session;
}

// Callers hold engineMu_. It returns at once on success, on cancellation or on an error that is
// not passing; otherwise it waits 200 ms before going on.
Result<tunnel::RunId> Controller::startEngine(const Token& token, const Prepared& prepared, bool verify) {
  // A core that cannot start for a passing reason (the probe port taken by
  // another program between our check and its bind, the adapter of the
  // previous core still being removed) gets two more tries.
  constexpr int kTries = 3;
  Result<tunnel::RunId> run = std::unexpected(Error(codes::kCoreStartFailed));
  for (int i = 0; i < kTries; ++i) {
    run = deps_.engine->Start(token, prepared.config, prepared.probe, verify);
    if (run || token.Cancelled()) return run;
    const Error& e = run.error();
    const std::string text = e.Text();
    // Passing and lasting causes share one error code, so the message text has to tell them apart.
    const bool passing = e.Has(codes::kCoreStartFailed) &&
                         (text.find("address already in use") != std::string::npos ||
                          text.find("Address already in use") != std::string::npos ||
                          text.find("busy") != std::string::npos || text.find("exists") != std::string::npos);
    if (!passing) return run;
    if (clock_.SleepFor(token, 200ms)) return std::unexpected(token.Err());
  }
  return run;
}

void Controller::attempt(std::uint64_t gen, bool recovery, std::chrono::seconds delay, Token token) {
  // Returns without an event: the token is cancelled by a transition that has already moved on, or
  // by the end of the controller's lifetime.
  if (delay.count() > 0 && clock_.SleepFor(token, delay)) return;

  auto done = [&](AttemptDone d) {
    d.gen = gen;
    d.cancelled = token.Cancelled();
    feed(d);
  };
  Launcher launcher(*this, gen, token);
  auto prepared = deps_.prepare(token, gen, recovery, launcher);
  if (!prepared) {
    if (launcher.run() != 0) {
      std::lock_guard engine(engineMu_);
      // Stops the run the preparation left only if it is still the one recorded; a stop may have
      // ended it, and another may have taken its place.
      if (engineRun_ == launcher.run()) {
        (void)deps_.engine->Stop(engineRun_);
        engineRun_ = 0;
      }
    }
    return done(AttemptDone{.code = deps_.codeOf(prepared.error())});
  }

  if (launcher.run() == 0) feed(StageEntered{gen, Stage::kStart});

  Pending p;
  std::shared_ptr<SessionRec> session;
  {
    // Held from the check to the recording of the run, so a stop either comes before and is seen
    // here, or waits and finds the run in engineRun_.
    std::lock_guard engine(engineMu_);
    {
      std::lock_guard lock(mu_);
      if (m_.gen != gen || !m_.attempt) return;  // a stop came first; it stops what runs
    }
    if (token.Cancelled()) {
      AttemptDone d{.gen = gen, .code = deps_.codeOf(token.Err()), .cancelled = true};
      std::lock_guard lock(mu_);
      // Applied directly and not through feed, whose effects may lock engineMu_ while it is held
      // here. The effects wait in p until both locks are gone.
      p = applyLocked(d);
    } else {
      // A core the preparation started and verified is kept; one that a stop
      // ended meanwhile is not there any more.
      Result<tunnel::RunId> run = launcher.run() != 0 ? Result<tunnel::RunId>(launcher.run())
                                                      : startEngine(token, *prepared, true);
      if (run && launcher.run() != 0 && engineRun_ != launcher.run()) {
        run = std::unexpected(Error(codes::kCoreStopped));
      }
      if (!run) {
        AttemptDone d{.gen = gen, .code = deps_.codeOf(run.error()), .cancelled = token.Cancelled()};
        std::lock_guard lock(mu_);
        p = applyLocked(d);
      } else {
        engineRun_ = *run;
        // The baseline for the session's figures: bytes counted before this reading are subtracted
        // in monitor.
        const tunnel::CounterReading c = deps_.engine->Counters();
        std::lock_guard lock(mu_);
        if (m_.gen != gen || !m_.attempt) {
          // Stopped while the core started: the stop waits for this lock and
          // then stops the run we leave in engineRun_.
          return;
        }
        session = std::make_shared<SessionRec>();
        session->id = ++nextSession_;
        session->gen = gen;
        session->run = *run;
        session->prepared = std::move(*prepared);
        session->started = clock_.Now();
        session->cancel = std::make_shared<CancelSource>(deps_.lifetime);
        session->rx0 = c.rx;
        session->tx0 = c.tx;
        session->fromCore = c.fromCore;
        std::tie(session->nodeRx0, session->nodeTx0) = NodeBytes(c);
        // Stored before the transition below, because kNotifyRestored looks the session up by its
        // id.
        sessions_[session->id] = session;
        p = applyLocked(AttemptDone{.gen = gen, .session = session->id, .sessionAuto = session->prepared.isAuto});
      }
    }
  }
  run(std::move(p));
  // If a stop came in during run, the monitor finds the record gone or its token cancelled and
  // ends by itself.
  if (session) {
    auto self = shared_from_this();
    const Token t = session->cancel->GetToken();
    const std::uint64_t id = session->id;
    deps_.spawn([self, t, id] { self->monitor(t, id); });
  }
}

void Controller::lost(std::uint64_t session, const std::string& code) {
  // Asked before feed, so this outside call is made without mu_.
  const bool restoreOff = deps_.restoreOff && deps_.restoreOff();
  feed(Lost{session, code, restoreOff, clock_.Now()});
}

void Controller::watchEngine() {
  for (;;) {
    auto report = deps_.engine->Exited().Take(deps_.lifetime);
    if (!report) return;
    std::uint64_t session = 0;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(m_.session);
      // A run that belongs to no current session, such as a node tried during preparation, is
      // ignored here.
      if (it != sessions_.end() && it->second->run == report->run) session = m_.session;
    }
    if (session != 0) lost(session, deps_.codeOf(report->cause));
  }
}

// Reads the counters about once a second and, every tenth round, may probe the node. It ends when
// the token is cancelled, when tick returns false or after reporting a loss, which is handled on
// another task. The record stays valid through rec even when the session has left the map.
void Controller::monitor(Token token, std::uint64_t id) {
  std::shared_ptr<SessionRec> rec;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    rec = it->second;
  }
  std::unique_ptr<HealthPolicy> policy =
      deps_.newPolicy ? deps_.newPolicy(clock_.Steady(), rec->nodeRx0, rec->nodeTx0)
                      : std::make_unique<health::Policy>(health::Policy::New(clock_.Steady(), rec->nodeRx0, rec->nodeTx0));

  int misses = 0;
  std::uint64_t round = 0;
  std::optional<SteadyTime> prevAt;
  std::uint64_t prevRx = 0, prevTx = 0;
  auto tick = [&]() -> bool { return !deps_.tick || deps_.tick(id, rec->prepared); };
  auto check = [&]() -> CheckResult {
    if (deps_.checkSession) return deps_.checkSession(token, id, rec->prepared);
    return ProbeCheck(*deps_.engine, token, rec->prepared.probe);
  };
  auto log = [&](bool warning, const std::string& text) {
    if (deps_.log) deps_.log(warning, text);
  };
  auto spawnLost = [&](std::string code) {
    auto self = shared_from_this();
    deps_.spawn([self, id, code] { self->lost(id, code); });
  };

  while (!clock_.SleepFor(token, 1s)) {
    ++round;
    const tunnel::CounterReading c = deps_.engine->Counters();
    if (!c.present) {
      // Five readings in a row without an adapter, about 5 s, count as a loss; one good reading
      // starts the count again. Missed rounds still advance round, so a miss in round 10 puts the
      // next health check off to round 20.
      if (++misses >= 5) {
        log(true, "VPN adapter is gone, reconnecting");
        spawnLost(std::string(codes::kCoreStopped));
        return;
      }
      continue;
    }
    misses = 0;
    const SteadyTime now = clock_.Steady();
    {
      std::lock_guard lock(mu_);
      Counters& k = rec->counters;
      if (c.fromCore != rec->fromCore) {
        // The core's count arrived after the start's reading was the
        // adapter's: go on from the figures shown so far.
        rec->rxBase = k.rx;
        // Example for one direction: 500 shown and a new source at 80 make the base 500 and the
        // start 80, so a later reading of 130 shows 550. Clearing prevAt keeps the rate from being
        // computed across two sources.
        rec->txBase = k.tx;
        rec->rx0 = c.rx;
        rec->tx0 = c.tx;
        rec->fromCore = c.fromCore;
        prevAt.reset();
      }
      // A counter below its start counts as zero; the unsigned subtraction would otherwise wrap to
      // a huge figure.
      k.rx = rec->rxBase + (c.rx >= rec->rx0 ? c.rx - rec->rx0 : 0);
      k.tx = rec->txBase + (c.tx >= rec->tx0 ? c.tx - rec->tx0 : 0);
      if (prevAt) {
        const double secs = std::chrono::duration<double>(now - *prevAt).count();
        // From 1000 to 3000 bytes in 2 s gives 1000 bytes per second. If either counter went back,
        // the earlier rates stay.
        if (secs > 0 && c.rx >= prevRx && c.tx >= prevTx) {
          k.rxRate = static_cast<double>(c.rx - prevRx) / secs;
          k.txRate = static_cast<double>(c.tx - prevTx) / secs;
        }
      }
    }
    prevAt = now;
    prevRx = c.rx;
    prevTx = c.tx;
    if (deps_.changed) deps_.changed();

    if (round % 10 != 0) continue;
    if (!tick()) return;
    if (!policy) continue;
    auto [nrx, ntx] = NodeBytes(c);
    if (!policy->ShouldProbe(now, nrx, ntx)) continue;
    CheckResult result = check();
    // An empty result is not equal to false and so is no failure. A false one gets a second check
    // 1 s later before it counts.
    if (result == std::optional<bool>(false)) {
      if (clock_.SleepFor(token, 1s)) return;
      result = check();
    }
    // Cancellation makes a check fail as well, so it is ruled out before the result can be
    // reported as a dead node.
    if (token.Cancelled()) return;
    log(false, std::string("health check: ") + (!result ? "origin busy" : *result ? "ok" : "no data"));
    if (result == std::optional<bool>(false)) {
      log(true, "node stopped carrying data, reconnecting");
      spawnLost(std::string(codes::kNodeUnreachable));
      return;
    }
    if (clock_.SleepFor(token, 1500ms)) return;
    // Read 1.5 s after the check, so that traffic the probe itself caused can be in the figures
    // the policy compares with later.
    const tunnel::CounterReading after = deps_.engine->Counters();
    auto [arx, atx] = NodeBytes(after);
    policy->Probed(clock_.Steady(), arx, atx, result);
  }
}

}  // namespace qorv::connection
