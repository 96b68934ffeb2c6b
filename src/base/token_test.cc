/*
 * Tests tokens, task groups and the two clocks together, since sleeps and waits on all of them end
 * through cancellation or time. Real-time waits are bounded, so a lost wakeup shows as a failed
 * check where possible. The fake-clock tests first wait until the sleepers are registered and then
 * advance, which makes each release depend on the advance and not on thread scheduling.
 */
#include "base/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/task_group.h"

namespace qorv {
namespace {

using namespace std::chrono_literals;

TEST(TokenTest, CancelPropagatesToChildrenAndCallbacks) {
  CancelSource root;
  CancelSource child(root.GetToken());
  CancelSource grandchild(child.GetToken());
  std::atomic<int> calls{0};
  auto reg = grandchild.GetToken().OnCancel([&] { ++calls; });
  // Adds 100 so that a callback surviving Reset would show: the count would be 101 instead of 1.
  auto dropped = grandchild.GetToken().OnCancel([&] { calls += 100; });
  dropped.Reset();
  EXPECT_FALSE(grandchild.GetToken().Cancelled());
  // Runs the whole chain of callbacks on this thread before it returns, so the checks below need
  // no wait.
  root.Cancel();
  EXPECT_TRUE(child.GetToken().Cancelled());
  EXPECT_TRUE(grandchild.GetToken().Cancelled());
  EXPECT_EQ(grandchild.GetToken().Err().Code(), "cancelled");
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled token runs at once.
  auto late = grandchild.GetToken().OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(TokenTest, ChildCancelDoesNotReachParent) {
  CancelSource root;
  {
    // The child is cancelled twice, by the call and by its destructor; neither may reach root.
    CancelSource child(root.GetToken());
    child.Cancel();
  }
  EXPECT_FALSE(root.GetToken().Cancelled());
}

// The deadline is 50 ms away and the polling loop gives it up to 200 times 10 ms, about 2 s. The
// loop reads just the flag, so the token's own state is not what triggers the cancel.
TEST(TokenTest, DeadlineFiresCallbacksByItself) {
  CancelSource parent;
  auto src = CancelSource::WithTimeout(parent.GetToken(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = src.GetToken().OnCancel([&] { fired = true; });
  // Nobody polls: the timer must cancel. Bounded wait.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(src.GetToken().Err().Code(), "deadline_exceeded");
}

TEST(TokenTest, ChildInheritsEarlierDeadline) {
  auto parent = CancelSource::WithTimeout(Token(), 40ms);
  auto child = CancelSource::WithTimeout(parent.GetToken(), 1h);
  ASSERT_TRUE(child.GetToken().Deadline());
  EXPECT_EQ(*child.GetToken().Deadline(), *parent.GetToken().Deadline());
  // The child asked for 1 h but holds the parent's 40 ms, so this ends long before its 5 s.
  EXPECT_TRUE(child.GetToken().SleepFor(5s));  // woken by the parent's deadline
  EXPECT_EQ(child.GetToken().Err().Code(), "deadline_exceeded");
}

TEST(TokenTest, SleepForReturnsFalseWhenNotCancelled) {
  CancelSource s;
  EXPECT_FALSE(s.GetToken().SleepFor(10ms));
  // A default token has no state and takes the plain thread sleep, a separate path in SleepUntil.
  EXPECT_FALSE(Token().SleepFor(1ms));
}

TEST(TaskGroupTest, WaitCountsTasksAndGivesUpAtTheLimit) {
  TaskGroup group;
  CancelSource stop;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Spawn([&] { ++done; }));
  }
  EXPECT_TRUE(group.Wait(5s));
  EXPECT_EQ(done.load(), 4);

  Token t = stop.GetToken();
  group.Spawn([t] { t.WaitCancelled(); });
  group.Spawn([] { throw 1; });  // a throwing task still counts as ended
  // The first task blocks until stop is cancelled, so the limit must run out with one task left;
  // the throwing one no longer counts.
  EXPECT_FALSE(group.Wait(100ms));
  EXPECT_EQ(group.Running(), 1u);
  stop.Cancel();
  EXPECT_TRUE(group.Wait(5s));
}


// A thread asleep on a clock; Result() is ready once the sleep returned.
class SleepingThread {
 public:
  // The promise moves into the thread's function, so future_ must be taken from it first. The
  // members are initialised in declaration order, which is why thread_ stands last.
  SleepingThread(const Clock& clock, const Token& token, SteadyTime until)
      : thread_([&clock, token, until, done = std::move(promise_)]() mutable {
          done.set_value(clock.SleepUntil(token, until));
        }) {}
  // Joins, so a test must release the sleep by time or cancellation before the object goes, or the
  // destructor blocks.
  ~SleepingThread() { thread_.join(); }
  // result_ is asked first because get() leaves the future without a state, and waiting on it
  // again is not allowed.
  bool Returned() { return result_ || future_.wait_for(0s) == std::future_status::ready; }
  // Waits (bounded, for synchronisation only) for the sleep to return.
  std::optional<bool> Result() {
    if (!result_ && future_.wait_for(5s) == std::future_status::ready) result_ = future_.get();
    return result_;
  }

 private:
  std::promise<bool> promise_;
  std::future<bool> future_ = promise_.get_future();
  std::optional<bool> result_;
  std::thread thread_;
};

TEST(FakeClockTest, AdvanceWakesEachSleeperExactlyWhenItsTimeComes) {
  FakeClock clock;
  const SteadyTime t0 = clock.Steady();
  CancelSource never;
  const std::chrono::nanoseconds wakeAt[] = {3s, 1s, 2s, 2s};
  std::vector<std::unique_ptr<SleepingThread>> sleepers;
  for (auto d : wakeAt) sleepers.push_back(std::make_unique<SleepingThread>(clock, never.GetToken(), t0 + d));
  ASSERT_TRUE(clock.WaitForSleepers(4));

  struct Step {
    std::chrono::nanoseconds advance;
    std::set<std::size_t> woken;  // every sleeper released so far, by index
    SteadyTime nextWake;
  };
  // The clock stands at 999 ms, 1 s, one nanosecond short of 2 s, 2 s and 12 s after t0. The
  // sleepers left are 4, 3, 3, 1 and 0; indexes 2 and 3 share a time and must wake together.
  const Step steps[] = {
      {999ms, {}, t0 + 1s},
      {1ms, {1}, t0 + 2s},
      {999'999'999ns, {1}, t0 + 2s},
      {1ns, {1, 2, 3}, t0 + 3s},
      {10s, {0, 1, 2, 3}, SteadyTime::max()},
  };
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    const auto at = clock.Steady() - t0;
    EXPECT_EQ(clock.Sleepers(), std::size(wakeAt) - step.woken.size()) << at.count();
    EXPECT_EQ(clock.NextWake(), step.nextWake) << at.count();
    for (std::size_t i = 0; i < sleepers.size(); ++i) {
      if (step.woken.contains(i)) {
        EXPECT_EQ(sleepers[i]->Result(), std::optional<bool>(false)) << "sleeper " << i << " at " << at.count();
      } else {
        // Not released, so it cannot have returned: no race in this check.
        EXPECT_FALSE(sleepers[i]->Returned()) << "sleeper " << i << " at " << at.count();
      }
    }
  }
}

TEST(FakeClockTest, CancellationWakesAtOnceAndPastTimesReturnAtOnce) {
  FakeClock clock;
  CancelSource stop;
  {
    SleepingThread sleeper(clock, stop.GetToken(), clock.Steady() + 1h);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    stop.Cancel();
    EXPECT_EQ(sleeper.Result(), std::optional<bool>(true));
    EXPECT_EQ(clock.Sleepers(), 0u);
    EXPECT_EQ(clock.NextWake(), SteadyTime::max());
  }
  // A cancelled token, a past time, or both: no wait, and nobody is listed.
  CancelSource live;
  clock.Advance(10s);
  EXPECT_TRUE(clock.SleepFor(stop.GetToken(), 1h));
  EXPECT_FALSE(clock.SleepUntil(live.GetToken(), clock.Steady() - 1s));
  EXPECT_FALSE(clock.SleepFor(live.GetToken(), 0s));
  EXPECT_FALSE(clock.SleepFor(Token(), 0s));
  // Cancellation takes precedence over a wait of no length: true here, false for the live token
  // above.
  EXPECT_TRUE(clock.SleepFor(stop.GetToken(), 0s));
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A sleeper released by its time is not woken twice by a later cancel.
  {
    SleepingThread sleeper(clock, live.GetToken(), clock.Steady() + 1s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
    live.Cancel();
    EXPECT_EQ(sleeper.Result(), std::optional<bool>(false));
  }
  EXPECT_FALSE(clock.WaitForSleepers(1, 10ms));
}

TEST(FakeClockTest, SleepersDoNotMissAdvancesMadeWhileTheyRegister) {
  // Many short sleeps racing with advances: every sleep ends.
  FakeClock clock;
  CancelSource never;
  std::atomic<int> ended{0};
  std::thread sleeper([&] {
    for (int i = 0; i < 200; ++i) {
      (void)clock.SleepFor(never.GetToken(), 1ms);
      ++ended;
    }
  });
  // The wait is bounded because the sleeper may have ended or be between two sleeps. An advance
  // that comes too early for one sleep is followed by another, until all 200 have returned.
  while (ended < 200) {
    (void)clock.WaitForSleepers(1, 1ms);
    clock.Advance(1ms);
  }
  sleeper.join();
  EXPECT_EQ(ended.load(), 200);
}

TEST(SystemClockTest, SleepEndsOnCancellationOrTime) {
  CancelSource stop;
  SleepingThread sleeper(SystemClock(), stop.GetToken(), SystemClock().Steady() + 1h);
  // May come before or after the thread starts to sleep; the result must be true in both orders.
  stop.Cancel();
  EXPECT_EQ(sleeper.Result(), std::optional<bool>(true));
  CancelSource live;
  EXPECT_FALSE(SystemClock().SleepFor(live.GetToken(), 1ms));
  EXPECT_FALSE(SystemClock().SleepFor(Token(), 1ms));
  EXPECT_TRUE(SystemClock().SleepFor(stop.GetToken(), 1h));
}

TEST(TaskGroupTest, WaitOnAClockEndsAtItsLimitOrWhenTheLastTaskEnds) {
  FakeClock clock;
  TaskGroup group;
  CancelSource stop;
  const Token t = stop.GetToken();
  ASSERT_TRUE(group.Spawn([t] { t.WaitCancelled(); }));
  {
    std::future<bool> waited = std::async(std::launch::async, [&] { return group.Wait(clock, 10s); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // One millisecond short of the 10 s limit the waiter must still be asleep; the next 1 ms
    // completes it.
    clock.Advance(9999ms);
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(1ms);
    EXPECT_FALSE(waited.get());
  }
  // The clock is not advanced again, so this wait can end with true just through the last task's
  // end.
  std::future<bool> waited = std::async(std::launch::async, [&] { return group.Wait(clock, 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Cancel();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.Wait(clock, 0s));
}

}  // namespace
}  // namespace qorv
