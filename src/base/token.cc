/*
 * Implements cancellation as a tree of shared states. A source's state registers a callback with
 * its parent's state, so a cancel runs down through the descendants, while one timer thread
 * cancels the states whose deadline has come. The first cancel decides the recorded reason; it
 * wakes the sleepers and then runs the callbacks with the state's lock released. The links from
 * parent to child and from timer to state are weak, so neither keeps a state alive by itself.
 */
#include "base/token.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv {
namespace internal {

struct TokenState : std::enable_shared_from_this<TokenState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;           // guarded by mu
  bool byDeadline = false;          // guarded by mu
  std::optional<SteadyTime> deadline;  // set once at creation
  std::uint64_t nextId = 1;         // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  Token::Registration parentLink;   // keeps the parent's callback alive

  // The first call fixes the reason and later calls return early, so a cancel after the deadline
  // leaves byDeadline true. The callbacks are swapped out under the lock and run after it, because
  // they may lock this state again, as a child's callback does through parent.Err().
  void Cancel(bool deadlineHit) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      byDeadline = deadlineHit;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread for every deadline in the process. It holds only weak
// references, so an abandoned token costs nothing once it is gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: tokens may outlive static destruction in detached tasks.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(SteadyTime when, const std::shared_ptr<TokenState>& s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, s);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // Add's notify also ends this wait, so that an earlier deadline is picked up: if the loop
        // waits for one 10 s ahead and one 2 s ahead comes in, it starts over and waits for the
        // latter.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<TokenState> weak = first->second;
      queue_.erase(first);
      // Cancel runs callbacks, and one that makes a source with a deadline calls Add, which locks
      // mu_; holding it here would deadlock.
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<SteadyTime, std::weak_ptr<TokenState>> queue_;
};

std::shared_ptr<TokenState> MakeChild(const Token& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<TokenState>();
  // The earlier deadline wins: 40 ms for the parent and 1 h for the child gives 40 ms. A child
  // without its own takes the parent's.
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<TokenState> weak = s;
  // On a parent already cancelled this runs at once, so the child starts out cancelled. The
  // parent's reason is passed on: a deadline above reads as a deadline below.
  s->parentLink = parent.OnCancel([weak, parent] {
    if (auto child = weak.lock()) child->Cancel(parent.Err().Code() == codes::kDeadlineExceeded);
  });
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  return s;
}

}  // namespace
}  // namespace internal

using internal::TokenState;

bool Token::Cancelled() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

Error Token::Err() const {
  if (!s_) return Error(codes::kCancelled, "not cancelled");
  std::lock_guard lock(s_->mu);
  if (s_->byDeadline) return Error(codes::kDeadlineExceeded, "deadline exceeded");
  return Error(codes::kCancelled, "cancelled");
}

std::optional<SteadyTime> Token::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Token::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds(0);
}

bool Token::SleepFor(std::chrono::nanoseconds d) const {
  return SleepUntil(std::chrono::steady_clock::now() + d);
}

bool Token::SleepUntil(SteadyTime until) const {
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(s_->mu);
  // The predicate covers spurious wakeups and a cancel made before the wait; its value is the
  // result, even when the time has passed as well.
  return s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
}

void Token::WaitCancelled() const {
  if (!s_) {
    // Never cancelled: waiting would be forever, which is a program fault.
    std::terminate();
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

Token::Registration Token::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!s_) return reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      reg.state_ = s_;
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Token::Registration& Token::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Token::Registration::~Registration() { Reset(); }

void Token::Registration::Reset() {
  if (id_ == 0) return;
  // After a cancel the map is already empty and erase does nothing; when the state is gone, lock
  // gives null.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelSource::CancelSource(const Token& parent) : s_(internal::MakeChild(parent, std::nullopt)) {}

CancelSource::CancelSource(const Token& parent, SteadyTime deadline)
    : s_(internal::MakeChild(parent, deadline)) {}

CancelSource CancelSource::WithTimeout(const Token& parent, std::chrono::nanoseconds timeout) {
  return CancelSource(parent, std::chrono::steady_clock::now() + timeout);
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    // The old token is cancelled before its source is replaced; without the self check, assigning
    // a source to itself would cancel it.
    Cancel();
    s_ = std::move(other.s_);
  }
  return *this;
}

CancelSource::~CancelSource() { Cancel(); }

void CancelSource::Cancel() {
  if (s_) s_->Cancel(false);
}

}  // namespace qorv
