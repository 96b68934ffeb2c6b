// When to check that a tunnel which looks up still carries traffic.
//
// A tunnel can look up while it carries nothing: the core runs and the
// adapter exists, but the node no longer forwards. Probing through the tunnel
// costs traffic and time, so a session's monitor does not probe on a fixed
// beat; it asks this policy, which judges by byte counters. Data received is
// taken as proof that the tunnel works; a tunnel that sends but receives
// nothing, or that stays silent for long, is checked.
//
// The counters passed in must be the bytes that came from and went to the
// node, as the core counts them, not the adapter's: the core answers TCP
// SYNs on the adapter itself, so the adapter receives handshake answers (and
// whatever else the core says locally) even while the node is gone, and its
// counters would prove a dead tunnel alive. They are cumulative counts, not
// deltas; a count that goes down (the counting restarted) adds nothing.
//
// Pure: no clock, no I/O; times come from the caller. Not thread-safe: one
// session's monitor owns its Policy and calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace qorv::health {

// Bytes received between two calls that prove the tunnel works.
inline constexpr std::uint64_t kEvidenceBytes = 8192;
// Bytes sent between two calls that, without an answer, make a probe worth it.
inline constexpr std::uint64_t kSendBytes = 2048;
// The one early check after connecting, made only if nothing proved the
// tunnel by then.
inline constexpr std::chrono::seconds kEarlyCheck{20};
// Sending without receiving: how long the silence must last, and how old the
// last probe must be, before a probe.
inline constexpr std::chrono::seconds kSendSilence{60};
inline constexpr std::chrono::seconds kSendProbeGap{120};
// Silence tolerated before a probe: this times a jitter factor in [0.8, 1.2).
inline constexpr std::chrono::seconds kIdleLimit{300};
// Idle probes come at least this far apart (so after a failed probe, again
// after this long).
inline constexpr std::chrono::seconds kIdleProbeGap{30};
// The last probe is taken to be this long before connecting, so that it
// holds back no first probe.
inline constexpr std::chrono::hours kNoProbeYet{24};

// The two operations a monitor needs, so that it can be given a fake.
class HealthPolicy {
 public:
  virtual ~HealthPolicy() = default;
  // Whether to probe now, given the cumulative counters; records them.
  virtual bool ShouldProbe(SteadyTime now, std::uint64_t rx, std::uint64_t tx) = 0;
  // Records a probe made at `now`: true when it found data, false when it
  // found none, nullopt when it was inconclusive (which counts as evidence).
  virtual void Probed(SteadyTime now, std::uint64_t rx, std::uint64_t tx, std::optional<bool> result) = 0;
};

// A uniform draw in [0.8, 1.2): 0.8 + 0.4 u, with u in [0, 1) from 53 bits
// of the system's random source.
double DefaultJitter();

class Policy final : public HealthPolicy {
 public:
  // Gives the factor the idle limit is multiplied by; drawn at New and after
  // each probe that did not fail.
  using Jitter = std::function<double()>;

  // A policy for a tunnel that came up at `connectedAt` with these counters.
  // An empty jitter means DefaultJitter.
  static Policy New(SteadyTime connectedAt, std::uint64_t rx, std::uint64_t tx, Jitter jitter = {});

  bool ShouldProbe(SteadyTime now, std::uint64_t rx, std::uint64_t tx) override;
  void Probed(SteadyTime now, std::uint64_t rx, std::uint64_t tx, std::optional<bool> result) override;

  // The silence tolerated now before an idle probe.
  std::chrono::nanoseconds IdleLimit() const { return idleLimit_; }

 private:
  Policy() = default;
  void drawIdleLimit();

  SteadyTime connectedAt_{};
  SteadyTime evidenceAt_{};   // last time the tunnel was seen to work
  SteadyTime lastProbeAt_{};
  std::uint64_t lastRx_ = 0;  // the counters at the last call
  std::uint64_t lastTx_ = 0;
  bool earlyDone_ = false;
  std::chrono::nanoseconds idleLimit_{};
  Jitter jitter_;
};

}  // namespace qorv::health
