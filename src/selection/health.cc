#include "selection/health.h"

#include <cstring>
#include <utility>

#include "base/crypto.h"

namespace qorv::health {
namespace {

// What came in or went out since the last call. A count below the last one
// means the counting started again: nothing is known to have moved, and a
// wrapped difference would read as a flood of traffic.
std::uint64_t Since(std::uint64_t now, std::uint64_t last) { return now >= last ? now - last : 0; }

}  // namespace

double DefaultJitter() {
  std::uint64_t bits = 0;
  auto bytes = RandomBytes(sizeof bits);
  // The random source does not fail on a working system; without it the
  // factor is simply the middle of its range.
  if (!bytes) return 1.0;
  std::memcpy(&bits, bytes->data(), sizeof bits);
  const double u = static_cast<double>(bits >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  return 0.8 + 0.4 * u;
}

Policy Policy::New(SteadyTime connectedAt, std::uint64_t rx, std::uint64_t tx, Jitter jitter) {
  Policy p;
  p.connectedAt_ = connectedAt;
  p.evidenceAt_ = connectedAt;
  p.lastProbeAt_ = connectedAt - kNoProbeYet;
  p.lastRx_ = rx;
  p.lastTx_ = tx;
  p.jitter_ = jitter ? std::move(jitter) : Jitter(DefaultJitter);
  p.drawIdleLimit();
  return p;
}

void Policy::drawIdleLimit() {
  idleLimit_ = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit * jitter_());
}

bool Policy::ShouldProbe(SteadyTime now, std::uint64_t rx, std::uint64_t tx) {
  const std::uint64_t received = Since(rx, lastRx_);
  const std::uint64_t sent = Since(tx, lastTx_);
  lastRx_ = rx;
  lastTx_ = tx;
  if (received >= kEvidenceBytes) {
    evidenceAt_ = now;
    return false;
  }
  const auto silence = now - evidenceAt_;
  if (!earlyDone_ && now - connectedAt_ >= kEarlyCheck) {
    earlyDone_ = true;
    if (evidenceAt_ == connectedAt_) return true;  // nothing has ever proved the tunnel
  }
  const auto sinceProbe = now - lastProbeAt_;
  if (sent >= kSendBytes && silence >= kSendSilence && sinceProbe >= kSendProbeGap) return true;
  return silence >= idleLimit_ && sinceProbe >= kIdleProbeGap;
}

void Policy::Probed(SteadyTime now, std::uint64_t rx, std::uint64_t tx, std::optional<bool> result) {
  lastProbeAt_ = now;
  lastRx_ = rx;
  lastTx_ = tx;
  earlyDone_ = true;
  // A probe that found nothing leaves the silence growing, so the policy asks
  // again after kIdleProbeGap or when the send rule holds.
  if (result.has_value() && !*result) return;
  evidenceAt_ = now;
  drawIdleLimit();
}

}  // namespace qorv::health
