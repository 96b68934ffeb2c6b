// Cancellation with deadlines.
//
// A Token is a cheap, copyable view of a cancellation state; a CancelSource
// owns one and cancels it. A source made from a parent token is cancelled when
// the parent is, and its deadline is never later than the parent's. Deadlines
// fire by themselves (a process-wide timer thread), so callbacks registered
// with OnCancel run at the deadline too, not only when somebody looks.
//
// Threading: every operation may be called from any thread. Callbacks run on
// the thread that cancels (the caller of Cancel, the parent's canceller or the
// timer thread), outside the token's lock; they must be short and must not
// block. A callback that is already running when its registration is dropped
// may still finish.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace qorv {

namespace internal {
struct TokenState;
}

class Token {
 public:
  // A token that is never cancelled.
  Token() = default;

  bool Cancelled() const;
  // Why the token ended: code "cancelled" or "deadline_exceeded". Meaningful
  // only when Cancelled() is true.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (nullopt when there is none; zero when past).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Sleeps until the token is cancelled or d has passed (on the real steady
  // clock). True when cancelled. Code given a Clock waits through it instead.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // The same up to a point of the real steady clock.
  bool SleepUntil(SteadyTime until) const;
  // Waits until the token is cancelled.
  void WaitCancelled() const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Token;
    std::weak_ptr<internal::TokenState> state_;
    std::uint64_t id_ = 0;
  };

  // Runs fn once when the token is cancelled; at once (on this thread) when it
  // already is. Dropping the registration unregisters fn.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit Token(std::shared_ptr<internal::TokenState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::TokenState> s_;
};

class CancelSource {
 public:
  // A source without a deadline, cancelled with its parent.
  explicit CancelSource(const Token& parent = Token());
  CancelSource(const Token& parent, SteadyTime deadline);
  static CancelSource WithTimeout(const Token& parent, std::chrono::nanoseconds timeout);

  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  // Cancels the token: a scope that ends releases whatever waits on it.
  ~CancelSource();

  Token GetToken() const { return Token(s_); }
  void Cancel();

 private:
  std::shared_ptr<internal::TokenState> s_;
};

}  // namespace qorv
