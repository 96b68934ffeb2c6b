// The plan keeper against a scripted service and a clock the test moves.
#include "autoselect/plans.h"

#include <gtest/gtest.h>

#include <deque>

#include "autoselect/internal.h"
#include "base/error_codes.h"
#include "base/fake_clock.h"
#include "base/task_group.h"
#include "base/time_text.h"

namespace qorv::autoselect {
namespace {

using namespace std::chrono_literals;
using Answer = qorv::Result<api::AutoCandidatesResult>;

// Background refreshes run on the task group's threads, so the scripted service and the recording
// hooks take mu before they touch the queue and the records. The fake clock makes ages and ends
// exact.
class PlansTest : public ::testing::Test {
 protected:
  PlansTest() { Make(); }
  // Background tasks use plans and the members around it, so they must be done before those are
  // destroyed. The lifetime token is cancelled first, so that a task waiting on it can end within
  // the ten seconds.
  ~PlansTest() override {
    life.Cancel();
    EXPECT_TRUE(tasks.Wait(10s));
  }
  // Builds a new keeper over the same clock, script and stored record. A second call therefore
  // acts as a restart: what was in memory is gone and stored is what Load can read back.
  void Make() {
    PlanDeps d;
    d.clock = &clock;
    d.lifetime = life.GetToken();
    d.spawn = [this](std::function<void()> fn) { return tasks.Spawn(std::move(fn)); };
    // Notes the request as "sub|etag" and takes the next scripted answer under mu, then runs that
    // answer after the lock is released. An answer may block until its token ends, and holding mu
    // meanwhile would stop the other hooks.
    d.fetch = [this](const Token& t, const std::string& sub, const std::string& etag) -> Answer {
      std::function<Answer(const Token&)> next;
      {
        std::lock_guard lock(mu);
        sent.push_back(sub + "|" + etag);
        if (!answers.empty()) {
          next = std::move(answers.front());
          answers.pop_front();
        }
      }
      // With nothing queued the service looks offline, so a test may let a background refresh run
      // without scripting it.
      if (!next) return std::unexpected(UserErr(codes::kNoNetwork));
      return next(t);
    };
    d.codeOf = [](const Error& e) { return e.Code(); };
    d.load = [this]() { return stored; };
    d.store = [this](const selection::Plan* p) {
      std::lock_guard lock(mu);
      stored = p ? std::optional(selection::PlanToJson(*p)) : std::nullopt;
      ++writes;
    };
    d.revoke = [this](const std::string& sub, const std::string& code) {
      std::lock_guard lock(mu);
      revoked.push_back(sub + "|" + code);
    };
    plans = std::make_unique<Plans>(std::move(d));
  }
  // An enabled answer of the service with one candidate per id.
  Answer Enabled(std::vector<std::string> ids, std::string etag = "\"e1\"", std::chrono::seconds valid = 1h) {
    // The end is computed from the fake clock when the answer is built, not when it is served. A
    // test that moves the clock must therefore build the answer after the move to get the full
    // validity.
    api::AutoCandidatesResult r;
    api::AutoCandidatesResponse a;
    a.schemaVersion = 1;
    a.enabled = true;
    a.revision = "r-" + etag;
    a.validUntil = FormatUtc(clock.Now() + valid);
    a.subscription.id = "sub";
    a.probeUrls = {"https://probe1.qorv.net/p"};
    for (auto& id : ids) {
      a.candidates.push_back({.id = id, .name = id, .coreConfig = R"({"outbounds":[]})", .score = 1});
    }
    r.response = a;
    r.etag = etag;
    return r;
  }
  void Queue(Answer a) {
    std::lock_guard lock(mu);
    answers.push_back([a](const Token&) { return a; });
  }

  FakeClock clock;
  CancelSource life;
  TaskGroup tasks;
  std::unique_ptr<Plans> plans;
  std::mutex mu;
  std::deque<std::function<Answer(const Token&)>> answers;
  std::vector<std::string> sent, revoked;
  std::optional<json::Value> stored;
  int writes = 0;
};

TEST_F(PlansTest, FetchesStoresAndReusesThePlan) {
  Queue(Enabled({"a", "b"}));
  PlanChoice first = plans->ForConnection(Token(), "sub");
  ASSERT_TRUE(first.plan) << (first.error ? first.error->Text() : "");
  EXPECT_FALSE(first.cacheHit);
  EXPECT_EQ(first.plan->etag, "\"e1\"");
  ASSERT_TRUE(stored.has_value()) << "the plan is sealed for the next start";

  // Held: used at once, refreshed in the background with the ETag; a 304
  // with a later end extends it.
  api::AutoCandidatesResult same;
  // This answer brings a new end but no candidates, so the two candidates found afterwards can
  // come only from the held plan.
  same.notModified = true;
  same.validUntil = FormatUtc(clock.Now() + 2h);
  Queue(same);
  PlanChoice second = plans->ForConnection(Token(), "sub");
  EXPECT_TRUE(second.cacheHit);
  // The call above returned the held plan without waiting for its refresh. Waiting here lets that
  // refresh finish before its request and its new end are checked, and before Make replaces the
  // keeper it uses.
  EXPECT_TRUE(tasks.Wait(5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sent.back(), "sub|\"e1\"");
  }
  auto held = plans->Cached("sub");
  ASSERT_TRUE(held);
  EXPECT_EQ(FormatUtc(held->validUntil), FormatUtc(clock.Now() + 2h));
  EXPECT_EQ(held->candidates.size(), 2u) << "a 304 keeps the stored plan";

  // A new start reads the sealed plan back; an expired one is never used.
  Make();
  plans->Load();
  EXPECT_TRUE(plans->Cached("sub"));
  EXPECT_FALSE(plans->Cached("other"));
  // The plan was extended to two hours from now, so three hours later it is past its end.
  clock.Advance(3h);
  EXPECT_FALSE(plans->Cached("sub"));
}

TEST_F(PlansTest, AnswersThatEndThePlan) {
  struct Case {
    std::string name;
    Answer answer;
    bool planLeft;
    std::string error;
    std::string revoked;
  };
  // The first two answers end the plan quietly. A revocation also returns its error and calls the
  // revoke hook, while a lost network leaves the plan in place and therefore gives no error.
  api::AutoCandidatesResult unavailable;
  unavailable.unavailable = true;
  auto disabled = Enabled({"a"});
  disabled->response->enabled = false;
  std::vector<Case> cases = {
      {"unavailable", unavailable, false, "", ""},
      {"disabled", disabled, false, "", ""},
      {"revoked", std::unexpected(UserErr(codes::kConfigRevoked)), false, "config_revoked", "sub|config_revoked"},
      {"offline keeps the plan", std::unexpected(UserErr(codes::kNoNetwork)), true, "", ""},
  };
  // The rows share one keeper, so each begins with a good refresh that puts back the plan the row
  // before may have removed.
  for (Case& k : cases) {
    revoked.clear();
    Queue(Enabled({"a"}));
    ASSERT_TRUE(plans->Refresh(Token(), "sub", true).plan) << k.name;
    Queue(k.answer);
    PlanChoice c = plans->Refresh(Token(), "sub", true);
    EXPECT_EQ(c.plan.has_value(), k.planLeft) << k.name;
    EXPECT_EQ(c.error ? c.error->Code() : "", k.error) << k.name;
    EXPECT_EQ(plans->Cached("sub").has_value(), k.planLeft) << k.name;
    EXPECT_EQ(stored.has_value(), k.planLeft) << k.name << ": the sealed record follows";
    EXPECT_EQ(revoked.empty() ? "" : revoked.front(), k.revoked) << k.name;
  }
}

TEST_F(PlansTest, ASlowServiceGivesServerUnreachableAfterThreeSeconds) {
  {
    std::lock_guard lock(mu);
    // The answer blocks until its token ends and returns the token's own error, so the
    // kServerUnreachable expected below has to come from the keeper's handling of the time limit.
    answers.push_back([](const Token& t) -> Answer {
      t.WaitCancelled();
      return std::unexpected(t.Err());
    });
  }
  std::thread mover([&] {
    // Time moves once something sleeps on the clock. Advancing before the limit was being waited
    // for could leave the call blocked.
    if (clock.WaitForSleepers(1)) clock.Advance(Plans::kFetchLimit);
  });
  PlanChoice c = plans->ForConnection(Token(), "sub");
  mover.join();
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->Code(), codes::kServerUnreachable);
  EXPECT_FALSE(c.plan);
}

TEST_F(PlansTest, RemembersWinnersPerNetworkWithinBounds) {
  Queue(Enabled({"a", "b"}));
  const selection::Plan plan = *plans->Refresh(Token(), "sub", true).plan;
  // Nine networks against kMaxNetworks of eight force one overflow. The plan passed in is const
  // and stays as it was; the winners are noted in the held plan, which is read again below.
  for (int i = 0; i < 9; ++i) plans->RememberWinner(plan, "net-" + std::to_string(i), plan.candidates[0]);
  int known = 0;
  for (int i = 0; i < 9; ++i) known += !plans->LastSuccess("net-" + std::to_string(i)).empty();
  EXPECT_EQ(known, 8);
  EXPECT_EQ(plans->LastSuccess("net-8"), selection::Fingerprint(plan.candidates[0]));
  // The stored plan's table is emptied when full before a key is set.
  auto held = plans->Cached("sub");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->verified.size(), 1u);
  EXPECT_EQ(held->verified.count("net-8"), 1u);

  plans->SetFailedNode("b");
  EXPECT_EQ(plans->TakeFailedNode(), "b");
  EXPECT_EQ(plans->TakeFailedNode(), "") << "taking it clears it";
}

TEST_F(PlansTest, RefreshIsDueByAgeOrNearEnd) {
  Queue(Enabled({"a"}, "\"e1\"", 1h));
  ASSERT_TRUE(plans->Refresh(Token(), "sub", true).plan);
  auto sentCount = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  plans->RefreshIfDue("sub");
  EXPECT_TRUE(tasks.Wait(5s));
  EXPECT_EQ(sentCount(), 1u) << "just refreshed";
  // No answer is queued, so this refresh fails as offline and the plan keeps its end at 60
  // minutes. The failed try still counts as the last one, which is why the next step, at 51
  // minutes, is 31 minutes after it.
  clock.Advance(20min);
  plans->RefreshIfDue("sub");
  EXPECT_TRUE(tasks.Wait(5s));
  EXPECT_EQ(sentCount(), 2u) << "20 minutes since the last try";
  clock.Advance(31min);  // 9 minutes of the plan left, 31 since the last try
  Queue(Enabled({"a"}, "\"e1\"", 1h));
  plans->RefreshIfDue("sub");
  EXPECT_TRUE(tasks.Wait(5s));
  EXPECT_EQ(sentCount(), 3u);
}

}  // namespace
}  // namespace qorv::autoselect
