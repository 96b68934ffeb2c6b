// A Clock that tests move by hand.
//
// Time stands still until Advance moves it. A thread that sleeps on the clock
// (SleepUntil, SleepFor) stays asleep until Advance brings the steady time to
// its wake time or its token is cancelled; so a test waits until the code
// under test is asleep (WaitForSleepers), then advances, and no real time
// passes between the steps the code takes.
//
// Threading: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/clock.h"

namespace qorv {

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() const override;
  // Starts at the steady clock's epoch.
  SteadyTime Steady() const override;
  bool SleepUntil(const Token& token, SteadyTime until) const override;

  // Moves both times by d (back when d is negative) and wakes every sleeper
  // whose time has come. A woken sleeper no longer counts in Sleepers() once
  // Advance returns, even if its thread has not run yet.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time alone; sleepers wait on the steady time.
  void SetWall(WallTime t);

  // Threads asleep on this clock now.
  std::size_t Sleepers() const;
  // Blocks until at least n threads sleep on this clock, or `realLimit` of
  // real time has passed; true in the first case. For synchronisation only:
  // the limit keeps a broken test from hanging, it measures nothing.
  bool WaitForSleepers(std::size_t n, std::chrono::nanoseconds realLimit = std::chrono::seconds(5)) const;
  // The earliest time a sleeper waits for; SteadyTime::max() when none does.
  SteadyTime NextWake() const;

 private:
  struct State;
  // Shared with the cancellation callbacks of sleepers, which may still be
  // finishing on another thread after a sleeper has returned.
  std::shared_ptr<State> s_;
};

}  // namespace qorv
