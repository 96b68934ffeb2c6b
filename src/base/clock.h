// Time sources. Code with timers takes a Clock so tests can drive time.
#pragma once

#include <chrono>

namespace qorv {

// Wall-clock time with nanosecond resolution. The default value (the Unix
// epoch) stands for "unset"; the stored format writes it as the zero time.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
};

// The process's real clock; lives for the whole process.
const Clock& SystemClock();

}  // namespace qorv
