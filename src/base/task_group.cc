#include "base/task_group.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qorv {

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // guarded by mu

  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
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

bool TaskGroup::Wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->running == 0; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

}  // namespace qorv
