// Selection diagnostics against a fake store and a scripted service.
#include "autoselect/diagnostics.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "base/fake_clock.h"
#include "base/task_group.h"
#include "base/time_text.h"

namespace qorv::autoselect {
namespace {

using namespace std::chrono_literals;
namespace rc = selection::codes;
using Sent = qorv::Result<api::AutoDiagnosticsResult>;

// Runs Diagnostics on a fake clock with an in-memory store, a consent switch and a queue of
// scripted answers. An empty queue answers with an error, so events stay unless a test queues an
// answer. The callbacks lock mu because uploads run on tasks.
class DiagnosticsTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = 30;
  // The last second of an hour shows that the time is cut down, not rounded.
  DiagnosticsTest() {
    // 14:59:59 UTC on a fixed day.
    clock.SetWall(*ParseRfc3339("2026-03-01T14:59:59Z"));
    Make();
  }
  ~DiagnosticsTest() override {
    // Cancel first, so that uploads still running can end, then wait: the tasks use diag and the
    // members below.
    life.Cancel();
    EXPECT_TRUE(tasks.Wait(10s));
  }
  // Builds a new Diagnostics over the same store, so a second call acts as a restart. Tasks of the
  // former object must have ended by then, as they hold a pointer to it.
  void Make() {
    DiagnosticsDeps d;
    d.clock = &clock;
    d.lifetime = life.GetToken();
    d.spawn = [this](std::function<void()> fn) { return tasks.Spawn(std::move(fn)); };
    d.allowed = [this] { return allowed.load(); };
    d.load = [this]() -> std::optional<json::Value> {
      std::lock_guard lock(mu);
      return stored;
    };
    d.save = [this](const json::Value& v) {
      std::lock_guard lock(mu);
      stored = v;
    };
    d.remove = [this] {
      std::lock_guard lock(mu);
      stored.reset();
    };
    d.send = [this](const Token&, const std::vector<api::AutoDiagnosticEvent>& batch) -> Sent {
      std::lock_guard lock(mu);
      batches.push_back(batch.size());
      if (answers.empty()) return std::unexpected(Error("timeout"));
      auto f = std::move(answers.front());
      answers.pop_front();
      // The answer runs with mu held, so it must not lock mu itself.
      return f(batch);
    };
    d.appVersion = "1.1.0";
    d.coreVersion = "25.3.6";
    d.maxEvents = kCap;
    diag = std::make_unique<Diagnostics>(std::move(d));
  }
  void AcceptAll() {
    std::lock_guard lock(mu);
    answers.push_back([](const std::vector<api::AutoDiagnosticEvent>& b) -> Sent {
      api::AutoDiagnosticsResult r;
      for (const auto& e : b) r.acceptedEventIds.push_back(e.eventId);
      return r;
    });
  }
  // Records one whole attempt and waits for its upload, so that the next upload does not find this
  // one still running and get skipped.
  std::string Finished(const std::string& outcome = "verified") {
    const std::string id = diag->Begin("wifi", false);
    diag->Finish(id, outcome, 1500ms, "loc-1");
    EXPECT_TRUE(tasks.Wait(5s));
    return id;
  }

  FakeClock clock;
  CancelSource life;
  TaskGroup tasks;
  std::atomic<bool> allowed{true};
  std::unique_ptr<Diagnostics> diag;
  std::mutex mu;
  std::optional<json::Value> stored;
  std::deque<std::function<Sent(const std::vector<api::AutoDiagnosticEvent>&)>> answers;
  std::vector<std::size_t> batches;
};

TEST(DiagnosticCandidateTest, MapsResultCodes) {
  struct Case {
    std::string_view code;
    std::string stage, mapped;
    std::int64_t upload;
  } cases[] = {
      {rc::kVerified, "verified", "ok", 16384},         {rc::kVerifiedBackup, "verified", "backup_ok", 0},
      {rc::kHashMismatch, "https_download", "hash_mismatch", 0}, {rc::kIncompleteBody, "https_download", "short_body", 0},
      {rc::kTransportFailed, "https_download", "io", 0}, {rc::kProbeCoreFailed, "core_start", "core_start_failed", 0},
      {rc::kRateLimited, "https_download", "unknown", 0},
  };
  for (const Case& k : cases) {
    // 200 s exceeds the limit in each case, which shows the clamp to 120000 ms.
    auto c = DiagnosticCandidate("x", std::string(k.code), 200s, 7, "race");
    EXPECT_EQ(c.stage, k.stage) << k.code;
    EXPECT_EQ(c.code, k.mapped) << k.code;
    EXPECT_EQ(c.uploadBytes, k.upload) << k.code;
    EXPECT_EQ(c.durationMs, 120000) << "capped";
  }
}

TEST_F(DiagnosticsTest, RecordsAnAttemptAndUploadsItOnce) {
  const std::string id = diag->Begin("wifi", true);
  ASSERT_FALSE(id.empty());
  // The 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The second round repeats the same locations and phase, so three records remain, but all six
  // calls add their 100 bytes.
  for (int round = 0; round < 2; ++round) {
    for (std::string loc : {"a", "b", "c"}) {
      diag->Candidate(id, 100, true, DiagnosticCandidate(loc, std::string(rc::kTimeout), 1s, 100, "race"));
    }
  }
  // Location "a" again, but in another phase, so it becomes the fourth record.
  diag->Candidate(id, 65536 + 16384, true, DiagnosticCandidate("a", std::string(rc::kVerified), 1s, 65536, "live"));
  auto events = diag->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.occurredAt, "2026-03-01T14:00:00Z");
  EXPECT_EQ(e.appVersion, "1.1.0");
  EXPECT_EQ(e.attemptsCount, 4) << "a repeated race record replaces the earlier one";
  EXPECT_EQ(e.probeTrafficBytes, 600 + 65536 + 16384);
  EXPECT_EQ(e.outcome, "interrupted");
  ASSERT_TRUE(stored.has_value()) << "every change is sealed";

  // Queued before Finish, whose background upload takes it.
  AcceptAll();
  diag->Finish(id, "verified", 2500ms, "a");
  ASSERT_TRUE(tasks.Wait(5s));
  EXPECT_EQ(batches, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(diag->Events().empty()) << "acknowledged events are gone";
  diag->Finish(id, "failed", 1s, "");  // a second finish does nothing
  EXPECT_TRUE(diag->Events().empty());
}

TEST_F(DiagnosticsTest, ConsentDecidesWhatIsKept) {
  allowed = false;
  EXPECT_EQ(diag->Begin("wifi", false), "");
  allowed = true;
  EXPECT_TRUE(diag->Events().empty()) << "switching on later does not revive that attempt";
  Finished();  // upload fails (no answer queued): the event stays
  EXPECT_EQ(diag->Events().size(), 1u);
  diag->Clear();
  // Reading the events does not write the store, so the check below still sees what Clear left.
  EXPECT_TRUE(diag->Events().empty());
  EXPECT_FALSE(stored.has_value()) << "withdrawn consent leaves no file";
}

TEST_F(DiagnosticsTest, PartialAcknowledgementsRejectionsAndBatches) {
  // Each call also tries an upload that fails, so all 25 stay, under the cap of 30.
  for (int i = 0; i < 25; ++i) Finished();
  ASSERT_EQ(diag->Events().size(), 25u);
  // Only two of the batch acknowledged.
  {
    // The lock must end before Flush, which calls send on this thread, and send locks mu.
    std::lock_guard lock(mu);
    answers.push_back([](const std::vector<api::AutoDiagnosticEvent>& b) -> Sent {
      api::AutoDiagnosticsResult r;
      r.acceptedEventIds = {b[0].eventId, b[1].eventId, "not-in-batch"};
      return r;
    });
  }
  // Drops the sizes left by the 25 failed uploads.
  batches.clear();
  diag->Flush(Token());
  EXPECT_EQ(batches, (std::vector<std::size_t>{20}));
  // The first 20 of 25 went out and two of them were acknowledged: 25 - 2 = 23. The foreign id
  // changes nothing.
  EXPECT_EQ(diag->Events().size(), 23u);
  // A rejected batch is dropped whole.
  {
    std::lock_guard lock(mu);
    answers.push_back([](const std::vector<api::AutoDiagnosticEvent>&) -> Sent {
      api::AutoDiagnosticsResult r;
      r.rejected = true;
      return r;
    });
  }
  diag->Flush(Token());
  // The batch of 20 goes although no id was acknowledged: 23 - 20 = 3.
  EXPECT_EQ(diag->Events().size(), 3u);
}

TEST_F(DiagnosticsTest, StaleOldAndSurplusEventsGo) {
  // A running attempt older than two minutes is closed as interrupted, and
  // its late finish does nothing.
  const std::string id = diag->Begin("other", true);
  // Past kStale. No timer closes the attempt; the Events call below does it.
  clock.Advance(3min);
  auto events = diag->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].outcome, "interrupted");
  EXPECT_EQ(events[0].durationMs, 120000);
  ASSERT_TRUE(events[0].recovery);
  EXPECT_EQ(events[0].recovery->outcome, "interrupted");
  // Events took the id out of the running attempts, so this returns before changing or uploading
  // anything.
  diag->Finish(id, "verified", 1s, "a");
  EXPECT_EQ(diag->Events()[0].outcome, "interrupted");

  // A restart closes a pending attempt the same way.
  const std::string running = diag->Begin("wifi", false);
  // The new object reads what the last Begin stored: the closed event first, then the running one.
  Make();
  events = diag->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].eventId, running);

  // A week later everything is dropped; the count is capped meanwhile.
  clock.Advance(24h * 7 + 1h);
  EXPECT_TRUE(diag->Events().empty());
  // 35 attempts whose uploads fail, against a cap of 30: the five oldest go.
  for (std::size_t i = 0; i < kCap + 5; ++i) Finished();
  EXPECT_EQ(diag->Events().size(), kCap);
}

}  // namespace
}  // namespace qorv::autoselect
