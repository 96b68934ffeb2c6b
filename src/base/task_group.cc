#include "base/task_group.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/token.h"

namespace qorv {

struct TaskGroup::State {
  mutable std::mutex mu;
  std::size_t running = 0;  // guarded by mu
  // One source per caller of Wait, cancelled when no task is left; each
  // stays listed only while its Wait runs.
  std::vector<CancelSource*> waiters;  // guarded by mu

  void Done() {
    std::lock_guard lock(mu);
    if (--running != 0) return;
    // Under the lock, so a waiter cannot return and drop its source meanwhile.
    for (CancelSource* w : waiters) w->Cancel();
  }
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

bool TaskGroup::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    ++s_->running;
  }
  try {
    // The thread holds the shared state, so the count outlives the group.
    std::thread([s = s_, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // A task that throws still counts as ended; nothing above can catch it.
      }
      fn = nullptr;  // release captures before the count drops
      s->Done();
    }).detach();
  } catch (const std::system_error&) {
    s_->Done();
    return false;
  }
  return true;
}

bool TaskGroup::Wait(std::chrono::nanoseconds limit) { return Wait(SystemClock(), limit); }

bool TaskGroup::Wait(const Clock& clock, std::chrono::nanoseconds limit) {
  CancelSource idle;
  {
    std::lock_guard lock(s_->mu);
    if (s_->running == 0) return true;
    s_->waiters.push_back(&idle);
  }
  (void)clock.SleepFor(idle.GetToken(), limit);
  std::lock_guard lock(s_->mu);
  std::erase(s_->waiters, &idle);
  return s_->running == 0;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

}  // namespace qorv
