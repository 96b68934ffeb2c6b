/*
 * Caps open handshakes with a lock-free counter and thins out failure logging by time under a
 * mutex.
 */
#include "core/inbounds/guard.h"

namespace qorv::core {

std::optional<HandshakeGate::Slot> HandshakeGate::Enter() {
  std::size_t n = open_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the cap is checked again.
  do {
    if (n >= kMaxOpen) return std::nullopt;
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Slot(this);
}

FailureLog::Verdict FailureLog::Note(TimePoint now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < kEvery) {
    ++unlogged_;
    return {};
  }
  last_ = now;
  return {true, std::exchange(unlogged_, 0)};
}

}  // namespace qorv::core
