// The tunnel's controller: runs the lifecycle of machine.h against the real
// world. It owns what the lifecycle needs (wanted, generation, session,
// recoveries, pause) and carries out the machine's effects outside its lock:
// attempts, the engine's starts and stops, the session monitor, the engine
// watcher and the pause timer.
//
// The Service keeps the commands and the View; it hands in the work that
// depends on the account (preparing a core config) and the hooks it owns
// (firewall, notifications, reports) through Deps.
//
// Threading: every public operation may be called from any thread. The lock
// order is the engine lock, then the controller's lock; neither is ever held
// across a call into Deps, and only the engine lock across engine starts and
// stops. Background work runs only through Deps::spawn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "connection/machine.h"
#include "coreconf/coreconf.h"
#include "selection/health.h"
#include "tunnel/engine.h"

namespace qorv::connection {

// What an attempt brings to the engine.
struct Prepared {
  std::string config;  // the complete core config, one line
  coreconf::Probe probe;
  std::string dns;           // the tunnel's DNS server
  std::string locationName;  // shown while connected
  std::string transport;     // the transport summary
  std::string settingsHash;  // of the settings the config was built with
  bool isAuto = false;
  std::string locationCode, locationFlag;
  // Set for a session on a node that automatic selection chose: the node's
  // id, so that a loss can mark it as the one that failed last.
  std::string autoNode;
  // And the plan's subscription and probe addresses, for checks through it.
  std::string autoSubscription;
  std::vector<std::string> probeUrls;
};

// One progress mark: the stage entered and when (Unix milliseconds).
struct StageMark {
  std::string stage;
  std::int64_t at = 0;
};

// How far automatic selection got with one candidate.
struct CandidateCheck {
  std::string id, name, code, flag;
  std::string check;  // "waiting", "testing", "failed", "stopped" or "passed"
  std::int64_t at = 0;
};

// The running attempt's progress as the home screen shows it.
struct Progress {
  bool isAuto = false;
  std::vector<StageMark> stages;  // the first is always "prepare"
  std::vector<CandidateCheck> candidates;
  std::string verifyingId, winnerId;

  // Gives every entry with this id the check, and the time when it changes.
  void Check(const std::string& id, std::string_view check, std::int64_t at);
};

// Handed to an attempt's preparation when it wants to start the core itself:
// automatic selection starts each chosen node and keeps it only when the
// tunnel proves that it carries data.
class Launch {
 public:
  virtual ~Launch() = default;
  // Starts the core of prepared for the running attempt (without the
  // engine's own node probe), then asks verify; a core that fails
  // verification is stopped again ("node_unreachable"). After a success the
  // attempt adopts the running core instead of starting one.
  virtual Result<void> Start(const Prepared& prepared,
                             const std::function<bool(const Token&, const coreconf::Probe&)>& verify) = 0;
};

// The health policy of one session: asked every tenth monitor round whether
// a probe through the tunnel is worth doing now.
using HealthPolicy = health::HealthPolicy;

// A session's result of a check through the tunnel: carries data, no data,
// or inconclusive (nullopt: the origin was busy).
using CheckResult = std::optional<bool>;

// The check of a session on a fixed location: the node answers through the
// running core's probe inbound within 5 seconds.
CheckResult ProbeCheck(tunnel::Engine& engine, const Token& token, const coreconf::Probe& probe);

struct Deps {
  tunnel::Engine* engine = nullptr;
  const Clock* clock = nullptr;
  // The owner's lifetime; attempts, sessions and timers derive from it.
  Token lifetime;
  // Runs a counted background task; false when it could not start.
  std::function<bool(std::function<void()>)> spawn;

  // Builds the core config of an attempt (configuration, location, probe,
  // settings). Errors carry the user-facing code.
  std::function<Result<Prepared>(const Token&, std::uint64_t gen, bool recovery, Launch& launch)> prepare;
  // The user-facing code of an error.
  std::function<std::string(const Error&)> codeOf;

  std::function<void()> changed;
  std::function<void()> syncFirewall;
  std::function<void()> resetKillRelease;
  std::function<void()> stopSpeedTest;
  std::function<void(const std::string& code)> recordError;
  std::function<void(const std::string& code)> refreshAccount;
  std::function<void()> notifyLost;
  std::function<void(WallTime lostAt, const std::string& locationName)> notifyRestored;
  // The pause ended: connect as the user's connect would (with its checks).
  std::function<void()> connectAfterPause;
  // The user's "no restore" setting, read when a session is lost.
  std::function<bool()> restoreOff;
  // Lines for the connection log; warning false means debug.
  std::function<void(bool warning, const std::string& text)> log;
  // A fresh health policy for a session that came up at `now` with these
  // node counters; empty: the product's policy.
  std::function<std::unique_ptr<HealthPolicy>(SteadyTime now, std::uint64_t rx, std::uint64_t tx)> newPolicy;
  // Checks a session through the tunnel; empty: the engine's node probe.
  std::function<CheckResult(const Token&, std::uint64_t session, const Prepared&)> checkSession;
  // Asked every tenth monitor round of a session; false ends its monitor
  // (the session is being replaced). Empty: always true.
  std::function<bool(std::uint64_t session, const Prepared&)> tick;
  // A session on an automatically chosen node was lost (not re-selected).
  std::function<void(const std::string& node)> rememberFailedNode;
};

struct Counters {
  std::uint64_t rx = 0, tx = 0;
  double rxRate = 0, txRate = 0;
};

struct Snapshot {
  Status status = Status::kDisconnected;
  Stage stage = Stage::kNone;
  std::string error;
  bool wanted = false;
  WallTime pausedUntil{};
  // While a session exists.
  bool hasSession = false;
  std::uint64_t session = 0;
  WallTime since{};
  std::string locationName, transport, dns, settingsHash;
  bool isAuto = false;
  std::string locationCode, locationFlag;
  std::string autoSubscription;  // of a session on an automatically chosen node
  Counters counters;
  coreconf::Probe probe;
  // The running attempt's progress; empty stages when none runs.
  Progress progress;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(Deps deps);
  ~Controller();

  // Starts the engine watcher for the owner's lifetime.
  void Start();
  // The caller has checked the disclosure and the subscription.
  void Connect();
  // Stops everything and waits for the engine to stop.
  void Disconnect();
  // Stops for a restart: as Disconnect, but the user still wants the
  // tunnel; the caller connects next, or disconnects when it may not.
  void StopForRestart();
  // Disconnects for a pause ending at `until` when a tunnel runs or is being
  // set up; otherwise nothing. True when the pause began.
  bool Pause(WallTime until);
  void CancelPause();
  // The running attempt entered a stage (automatic selection's stages too).
  void SetStage(std::uint64_t gen, Stage stage);
  // A loss noticed elsewhere (automatic selection's re-selection).
  void Lose(std::uint64_t session, const std::string& code);
  // Changes the progress record of the attempt of generation gen while it
  // runs; a change for an older attempt is dropped. now is in Unix ms.
  void UpdateProgress(std::uint64_t gen, const std::function<void(Progress&, std::int64_t now)>& change);

  Snapshot State() const;
  // The live session's id, 0 when none.
  std::uint64_t Session() const;

 private:
  struct SessionRec;
  struct Pending;
  class Launcher;

  Pending applyLocked(const Event& e);
  void run(Pending p);
  void feed(const Event& e);
  void attempt(std::uint64_t gen, bool recovery, std::chrono::seconds delay, Token token);
  Result<tunnel::RunId> startEngine(const Token& token, const Prepared& prepared, bool verify);
  void monitor(Token token, std::uint64_t session);
  void watchEngine();
  void lost(std::uint64_t session, const std::string& code);
  void stopEngine();
  void markStage(Stage stage);
  std::int64_t nowMs() const;

  const Deps deps_;
  const Clock& clock_;

  // Held around every engine start and stop; taken before mu_.
  std::mutex engineMu_;
  tunnel::RunId engineRun_ = 0;  // guarded by engineMu_

  mutable std::mutex mu_;
  Machine m_;                                   // guarded by mu_
  std::shared_ptr<CancelSource> attemptCancel_;  // guarded by mu_
  std::uint64_t nextSession_ = 0;               // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<SessionRec>> sessions_;  // guarded by mu_
  Progress progress_;                           // guarded by mu_
};

}  // namespace qorv::connection
