/*
 * Turns relative sleeps into absolute steady-time deadlines and supplies the one real clock, which
 * leaves the waiting to the Token.
 */
#include "base/clock.h"

#include "base/token.h"

namespace qorv {

bool Clock::SleepFor(const Token& token, std::chrono::nanoseconds d) const {
  return SleepUntil(token, Steady() + d);
}

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() const override {
    // The system clock's own tick may differ from the nanoseconds of WallTime.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Token& token, SteadyTime until) const override { return token.SleepUntil(until); }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const RealClock clock;
  return clock;
}

}  // namespace qorv
