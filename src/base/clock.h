// Time sources. Code with timers takes a Clock so tests can drive time, and
// waits through it too: a task that sleeps on the clock it was given wakes
// when a test moves a FakeClock, with no real time passing.
#pragma once

#include <chrono>

namespace qorv {

class Token;

// Wall-clock time with nanosecond resolution. The default value (the Unix
// epoch) stands for "unset"; the stored format writes it as the zero time.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Every operation may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;

  // Blocks until this clock's steady time reaches `until` or `token` is
  // cancelled, whichever comes first; returns at once when either already
  // holds. True when the token is cancelled (also when the time has come as
  // well), false when the time came.
  virtual bool SleepUntil(const Token& token, SteadyTime until) const = 0;
  // SleepUntil(token, Steady() + d).
  bool SleepFor(const Token& token, std::chrono::nanoseconds d) const;
};

// The process's real clock; lives for the whole process. Its waits end on
// the real steady clock.
const Clock& SystemClock();

}  // namespace qorv
