#include "base/fake_clock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/token.h"

namespace qorv {

namespace {

struct Sleeper {
  bool done = false;       // guarded by State::mu
  bool cancelled = false;  // guarded by State::mu
};

}  // namespace

struct FakeClock::State {
  std::mutex mu;
  // One variable for sleepers and for WaitForSleepers: every change wakes
  // all, and tests have few threads.
  std::condition_variable cv;
  WallTime wall;       // guarded by mu
  SteadyTime steady;   // guarded by mu
  // Sleepers not yet released, by wake time; equal times keep their order.
  std::multimap<SteadyTime, std::shared_ptr<Sleeper>> sleepers;  // guarded by mu

  // Releases one sleeper; called with mu held.
  void ReleaseLocked(const std::shared_ptr<Sleeper>& who, SteadyTime until, bool byCancel) {
    if (who->done) return;
    who->done = true;
    who->cancelled = byCancel;
    for (auto [it, end] = sleepers.equal_range(until); it != end; ++it) {
      if (it->second == who) {
        sleepers.erase(it);
        break;
      }
    }
    cv.notify_all();
  }
};

FakeClock::FakeClock(WallTime start) : s_(std::make_shared<State>()) { s_->wall = start; }

WallTime FakeClock::Now() const {
  std::lock_guard lock(s_->mu);
  return s_->wall;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(s_->mu);
  return s_->steady;
}

bool FakeClock::SleepUntil(const Token& token, SteadyTime until) const {
  auto me = std::make_shared<Sleeper>();
  // Registered before the sleeper is listed and outside the lock: on a token
  // that is cancelled already the callback runs here and now, and takes the
  // lock itself. A sleeper released that way is never listed.
  Token::Registration reg = token.OnCancel([s = s_, me, until] {
    std::lock_guard lock(s->mu);
    s->ReleaseLocked(me, until, true);
  });
  std::unique_lock lock(s_->mu);
  if (!me->done) {
    if (s_->steady >= until) {
      me->done = true;  // its time has passed already: no wake-up to miss
    } else {
      s_->sleepers.emplace(until, me);
      s_->cv.notify_all();
    }
  }
  s_->cv.wait(lock, [&] { return me->done; });
  return me->cancelled;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(s_->mu);
  s_->wall += d;
  s_->steady += d;
  bool woke = false;
  while (!s_->sleepers.empty() && s_->sleepers.begin()->first <= s_->steady) {
    s_->sleepers.begin()->second->done = true;
    s_->sleepers.erase(s_->sleepers.begin());
    woke = true;
  }
  if (woke) s_->cv.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(s_->mu);
  s_->wall = t;
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(s_->mu);
  return s_->sleepers.size();
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::nanoseconds realLimit) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, realLimit, [&] { return s_->sleepers.size() >= n; });
}

SteadyTime FakeClock::NextWake() const {
  std::lock_guard lock(s_->mu);
  return s_->sleepers.empty() ? SteadyTime::max() : s_->sleepers.begin()->first;
}

}  // namespace qorv
