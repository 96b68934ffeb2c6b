#include "base/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  auto dropped = grandchild.GetToken().OnCancel([&] { calls += 100; });
  dropped.Reset();
  EXPECT_FALSE(grandchild.GetToken().Cancelled());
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
    CancelSource child(root.GetToken());
    child.Cancel();
  }
  EXPECT_FALSE(root.GetToken().Cancelled());
}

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
  EXPECT_TRUE(child.GetToken().SleepFor(5s));  // woken by the parent's deadline
  EXPECT_EQ(child.GetToken().Err().Code(), "deadline_exceeded");
}

TEST(TokenTest, SleepForReturnsFalseWhenNotCancelled) {
  CancelSource s;
  EXPECT_FALSE(s.GetToken().SleepFor(10ms));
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
  EXPECT_FALSE(group.Wait(100ms));
  EXPECT_EQ(group.Running(), 1u);
  stop.Cancel();
  EXPECT_TRUE(group.Wait(5s));
}

}  // namespace
}  // namespace qorv
