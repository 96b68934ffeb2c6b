// The tunnel's lifecycle as a pure state machine.
//
// Next(machine, event) gives the new machine and the effects the controller
// must carry out, in order, outside any lock. Nothing here blocks, reads a
// clock or touches the engine, so every transition is tested as a table.
//
// Generations: every new attempt and every stop takes a new generation, and
// results that name an older one are thrown away. Sessions are named by
// their own id, so a loss reported late for a replaced session changes
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace qorv::connection {

enum class Status { kDisconnected, kConnecting, kConnected, kDisconnecting, kError };
std::string_view StatusText(Status s);

// Stages while connecting. The selection stages belong to automatic
// selection, which uses the same attempt.
enum class Stage { kNone, kPrepare, kStart, kReconnecting, kWaitingNetwork, kRace, kRaceSlow, kNext, kVerify };
std::string_view StageText(Stage s);

// The delay before a recovery attempt that starts with n recoveries behind
// it: none for the first, then 2, 5, 10, 20, 30 s and 60 s from then on.
std::chrono::seconds RetryDelay(int recoveries);

// Codes after which a recovery gives up for good.
bool NoRetry(std::string_view code);

struct Machine {
  Status status = Status::kDisconnected;
  Stage stage = Stage::kNone;
  std::string error;  // the failure shown, or the one a recovery follows

  bool wanted = false;        // the user wants the tunnel
  std::uint64_t gen = 0;      // current generation
  bool attempt = false;       // an attempt of generation gen runs
  bool attemptRecovery = false;
  int recoveries = 0;         // recovery attempts since the last success
  std::uint64_t session = 0;  // the live session's id, 0 when none
  bool sessionAuto = false;   // the live session came from automatic selection
  WallTime lostAt{};          // when the tunnel was lost; zero when not lost
  WallTime pausedUntil{};     // end of a pause; zero when none
};

// --- events -----------------------------------------------------------------

// The user's connect (also auto-connect and the end of a pause); the
// caller has checked the disclosure and the subscription.
struct Connect {};
// Disconnect, or any stop that ends in "disconnected" (pause, restart).
struct Disconnect {};
// The service shuts down: as Disconnect, and a running attempt ends quietly.
struct Shutdown {};
// A stop on the way to a new connect (a restart): the user still wants the
// tunnel, so the kill switch keeps blocking while the tunnel is down.
struct StopForRestart {};
// The engine has been stopped for a stop of generation gen.
struct Stopped {
  std::uint64_t gen = 0;
};
// An attempt of generation gen ended. On success session names the new
// session; a failure carries its code and whether the attempt's token was
// cancelled.
struct AttemptDone {
  std::uint64_t gen = 0;
  std::uint64_t session = 0;  // non-zero on success
  bool sessionAuto = false;
  std::string code;           // on failure
  bool cancelled = false;
};
// The running attempt entered a stage.
struct StageEntered {
  std::uint64_t gen = 0;
  Stage stage = Stage::kNone;
};
// A session was lost: the core ended, the adapter vanished, the node stopped
// carrying data, or automatic selection wants another node.
struct Lost {
  std::uint64_t session = 0;
  std::string code;
  bool restoreOff = false;  // the user's "no restore" setting
  WallTime now{};
};
// The engine of a lost session's generation has been stopped.
struct LostStopped {
  std::uint64_t gen = 0;
  bool restore = false;
  std::string code;
  WallTime now{};
};
// A pause of the given end; the caller has checked the minutes.
struct Pause {
  WallTime until{};
};
struct PauseEnded {
  WallTime until{};
};
struct CancelPause {};

using Event = std::variant<Connect, Disconnect, Shutdown, StopForRestart, Stopped, AttemptDone, StageEntered, Lost, LostStopped,
                           Pause, PauseEnded, CancelPause>;

// --- effects ----------------------------------------------------------------

enum class EffectKind {
  kChanged,         // push a new View
  kSyncFirewall,    // bring the kill switch in line with wanted/status/session
  kResetKillRelease,  // a new connect takes back the user's release of the kill switch
  kStopSpeedTest,
  kCancelAttempt,   // cancel the running attempt's token
  kCancelSession,   // end the session (its monitor) named by session
  kStopEngine,      // stop the engine, then feed Stopped{gen}
  kStopLostEngine,  // stop the engine if gen is still current, then feed LostStopped
  kStartAttempt,    // spawn an attempt of generation gen after delay
  kRecordError,     // log and report code
  kRefreshAccount,  // the account data may have changed (revoked config, expired plan)
  kNotifyLost,
  kNotifyRestored,  // with lostAt
  kArmPause,        // wait until `until`, then feed PauseEnded
  kConnectAfterPause,  // the pause ended: connect as the user would
  kRememberFailedNode,  // automatic selection avoids the lost session's node next time
};

struct Effect {
  EffectKind kind;
  std::uint64_t gen = 0;
  std::uint64_t session = 0;
  bool recovery = false;
  std::chrono::seconds delay{0};
  std::string code;
  bool restore = false;
  WallTime at{};  // lostAt for kNotifyRestored, the end for kArmPause, now for kStopLostEngine

  bool operator==(const Effect&) const = default;
};

struct Step {
  Machine machine;
  std::vector<Effect> effects;
};

Step Next(const Machine& m, const Event& e);

}  // namespace qorv::connection
