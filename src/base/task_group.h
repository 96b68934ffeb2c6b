// Counted background tasks.
//
// Spawn runs a function on a new thread and counts it until it returns,
// however it returns. Wait gives up after a limit, so a task stuck in a call
// that ignores cancellation cannot hold up a shut-down; such a task is left to
// finish on its own (its thread is detached, and what it uses must be kept
// alive by what it captured).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qorv {

class Clock;

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False when no thread could be started (the function then does not run).
  bool Spawn(std::function<void()> fn);
  // True when every task has ended within the limit (of real time).
  bool Wait(std::chrono::nanoseconds limit);
  // The same with the limit measured on `clock`.
  bool Wait(const Clock& clock, std::chrono::nanoseconds limit);
  std::size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qorv
